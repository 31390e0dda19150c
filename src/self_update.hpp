// Launcher self-update: shared state, build information and the start-up hook.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "macos_update.hpp"
#include "self_update/feed.hpp"
#include "support/json.hpp"

namespace self_update {

struct Inner {
  std::optional<std::pair<Envelope, Manifest>> checked;  // the last successful check
  std::optional<std::filesystem::path> staged;           // job folder of the last good download
  bool busy = false;  // a download runs, or an install has started its helper
};

// One lock around Inner. A holder that leaves through an exception poisons it: the
// state may be half updated, so later holders refuse to work on it.
struct Runtime {
  std::mutex mu;
  bool poisoned = false;
  Inner inner;
};

// Holds the Runtime's lock; poisons it when destroyed during stack unwinding.
class Held {
 public:
  explicit Held(Runtime& runtime) : runtime_(runtime), lock_(runtime.mu) {}
  ~Held() {
    if (std::uncaught_exceptions() > unwinding_) runtime_.poisoned = true;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool poisoned() const { return runtime_.poisoned; }
  Inner* operator->() { return &runtime_.inner; }

 private:
  Runtime& runtime_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_ = std::uncaught_exceptions();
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
// The install helper's failure is kept in failure.txt beside its executable.
bool helper(std::span<const std::string> args, const macos::HelperTiming& timing = {});

}  // namespace self_update
