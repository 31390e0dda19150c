// Launcher self-update: shared state, build information and the start-up hook.
#pragma once

#include <mutex>
#include <span>
#include <string>

#include "support/json.hpp"

namespace self_update {

struct Inner {
  bool busy = false;
};

struct Runtime {
  std::mutex mu;
  Inner inner;
};

struct Info {
  std::string version;
  std::string buildId;
  std::string api;
  std::string gameTls;
};

inline constexpr std::string_view kBuildInfoSwitch = "--brantover-build-info";
inline constexpr std::string_view kHelperSwitch = "--brantover-self-update-helper";

// Built from the compiled-in values each time it is needed.
Info info();
support::json::Value to_json(const Info& info);

// Handles the build-information and install-helper switches; true when one was handled.
bool helper(std::span<const std::string> args);

}  // namespace self_update
