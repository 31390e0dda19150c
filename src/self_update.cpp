#include "self_update.hpp"

#include <cstdio>

#include "build_settings.hpp"

namespace self_update {

Info info() {
  std::string api(config::api_base);
  while (!api.empty() && api.back() == '/') api.pop_back();
  return Info{std::string(config::version), std::string(config::build_label), api,
              std::string(config::api_host) + ":25565"};
}

support::json::Value to_json(const Info& i) {
  support::json::Value v = support::json::Value::object();
  v["version"] = i.version;
  v["buildId"] = i.buildId;
  v["api"] = i.api;
  v["gameTls"] = i.gameTls;
  return v;
}

bool helper(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == kBuildInfoSwitch) {
      std::string line = support::json::dump(to_json(info())) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return true;
    }
  }
  for (const auto& a : args) {
    if (a == kHelperSwitch) {
      // The install helper's body lands with the self-update installer.
      return true;
    }
  }
  return false;
}

}  // namespace self_update
