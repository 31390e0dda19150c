/*
 * Reports the compiled-in build values and handles two start-up switches. helper scans the
 * arguments and either prints the values from info as one JSON line or runs the install helper,
 * whose error text goes to keep_failure.
 */
#include "self_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "build_settings.hpp"
#include "self_update/files.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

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

namespace {

// Nothing reads it and nobody waits for it: a failure to write it is let go.
void keep_failure(const std::string& text) {
  auto own = support::process::own_executable();
  if (!own) return;
  std::filesystem::path file = own->parent_path() / kFailureFile;
  // O_TRUNC leaves just the latest failure, and O_NOFOLLOW makes the open fail if the name is a
  // symbolic link.
  support::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.fd < 0) return;
  (void)support::files::write_all(fd.fd, text);
}

}  // namespace

bool helper(std::span<const std::string> args, const macos::HelperTiming& timing) {
  // This scan finishes before the other begins, so build information wins over the install helper
  // whatever their order.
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
      // A failed run still counts as handled.
      if (auto done = macos::run_helper(timing); !done) keep_failure(done.error());
      return true;
    }
  }
  return false;
}

}  // namespace self_update
