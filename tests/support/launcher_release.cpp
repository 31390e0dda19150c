/*
 * Makes a launcher release whose manifest matches its installer bytes, signs it, and turns both
 * into replies of the fake backend. The manifest is the source for the rest: the signature covers
 * it and the installer's route comes from its URL, so an edit takes effect only after sign() and a
 * fresh reply.
 */
#include "support/launcher_release.hpp"

#include "build_settings.hpp"
#include "support/crypto.hpp"
#include "support/release_factory.hpp"
#include "update/manifest.hpp"

namespace testing_support {
namespace {

constexpr const char* kFeedPath = "/launcher/macos-aarch64/latest/update.json";

// Routes are regular expressions, so a literal path needs its special characters escaped:
// `update.json` becomes `update\.json`, whose dot no longer matches any character.
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::string_view(".+*?()[]{}^$|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

LauncherRelease& LauncherRelease::sign() {
  signature = sign_update_manifest(manifest);
  return *this;
}

std::string LauncherRelease::feed() const { return update::write_envelope({manifest, signature}); }

Reply LauncherRelease::feed_reply() const { return Reply::json(200, feed()); }

Reply LauncherRelease::installer_reply() const {
  Reply r;
  r.body = installer;
  r.content_type = "application/zip";
  return r;
}

std::string LauncherRelease::installer_path() const {
  std::string url = manifest["installerUrl"].get<std::string>();
  auto scheme = url.find("://");
  return url.substr(url.find('/', scheme == std::string::npos ? 0 : scheme + 3));
}

std::string api_origin() {
  std::string base(config::api_base);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

LauncherRelease make_launcher_release(const std::string& origin, const std::string& version,
                                      std::uint64_t sequence, std::string installer) {
  LauncherRelease r;
  // Moved before the manifest is built, which takes size and hash from r.installer; the parameter
  // must not be read after this.
  r.installer = std::move(installer);
  r.manifest = support::json::Value{
      {"schemaVersion", 1u},
      {"kind", "launcher"},
      {"version", version},
      {"sequence", sequence},
      {"installerUrl", origin + "/launcher/macos-aarch64/versions/" + version + "/BRANTOVER-Launcher-aarch64.app.zip"},
      {"size", r.installer.size()},
      {"sha256", support::crypto::sha256_hex(r.installer)},
      {"mandatory", false},
      {"approved", true}};
  r.sign();
  return r;
}

std::string feed_route() { return escaped(kFeedPath); }

void serve_launcher_release(FakeBackend& fake, const LauncherRelease& release) {
  fake.reply("GET", feed_route(), release.feed_reply());
  fake.reply("GET", escaped(release.installer_path()), release.installer_reply());
}

}  // namespace testing_support
