// Launcher releases signed with the fixed test update key, and the backend routes that
// serve their feed and installer archive.
//
//   FakeBackend fake;
//   auto release = make_launcher_release(origin, "0.1.18", 7, installer_bytes);
//   serve_launcher_release(fake, release);
//   release.manifest["sequence"] = 6;  fake.reply("GET", feed_route(), release.sign().feed_reply());
#pragma once

#include <cstdint>
#include <string>

#include "support/backend/fake_backend.hpp"
#include "support/json.hpp"

namespace testing_support {

struct LauncherRelease {
  support::json::Value manifest;  // the nine fields, as signed
  std::string signature;
  std::string installer;          // the archive's bytes

  LauncherRelease& sign();          // again, after a test changed the manifest
  std::string feed() const;         // the envelope's bytes
  Reply feed_reply() const;
  Reply installer_reply() const;
  std::string installer_path() const;  // the path part of the manifest's installerUrl
};

// The build's API base without its trailing "/".
std::string api_origin();

// `origin` is the API base without its trailing "/".
LauncherRelease make_launcher_release(const std::string& origin, const std::string& version,
                                      std::uint64_t sequence, std::string installer);

// The feed route (a regular expression of the fake, anchored as a whole path).
std::string feed_route();

// The feed and the release's installer.
void serve_launcher_release(FakeBackend& fake, const LauncherRelease& release);

}  // namespace testing_support
