/*
 * Lays out the application folder and packs it. Staging makes the folders, copies the executable,
 * writes the property list and resources, and seals the result; zipping is a separate call that
 * expects the staged folder in `out`. A failure comes back as text and ends the work, leaving what
 * was already written in place.
 */
#include "packaging/bundle.hpp"

#include <sys/stat.h>

#include "build_settings.hpp"
#include "macos_update.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace packaging {
namespace {

namespace fs = std::filesystem;
namespace mu = self_update::macos;

// One pass over the input, so the ampersand of an added entity is not escaped again: a<b&c becomes
// a&lt;b&amp;c. Quotes stay as they are, which suits element text but not attribute values.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<void, std::string> put(const fs::path& path, const std::string& bytes, mode_t mode) {
  if (!support::files::replace(fs::path(path.string() + ".part"), path, bytes))
    return std::unexpected("cannot write " + path.string());
  // chmod ignores the umask, so the file ends with exactly `mode`.
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected("cannot set the mode of " + path.string());
  return {};
}

}  // namespace

std::string info_plist(const std::string& identifier, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleName</key>\n  <string>BRANTOVER Launcher</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + std::string(config::executable_name) + "</string>\n"
         "  <key>" + std::string(mu::kIdentifierKey) + "</key>\n  <string>" + xml_text(identifier) + "</string>\n"
         "  <key>" + std::string(mu::kVersionKey) + "</key>\n  <string>" + xml_text(version) + "</string>\n"
         "  <key>CFBundleVersion</key>\n  <string>" + xml_text(version) + "</string>\n"
         "</dict>\n</plist>\n";
}

std::expected<fs::path, std::string> stage(const Bundle& bundle, const fs::path& out) {
  fs::path app = out / mu::kAppName;
  std::error_code ec;
  if (fs::exists(app, ec)) return std::unexpected(app.string() + " exists already");
  fs::create_directories(app / mu::kResources, ec);
  fs::create_directories(app / mu::kContents / mu::kExecutableFolder, ec);
  if (ec) return std::unexpected("cannot create " + app.string());
  fs::path exe = mu::executable_in(app);
  if (!support::files::copy(bundle.executable, exe) || ::chmod(exe.c_str(), 0755) != 0)
    return std::unexpected("cannot copy " + bundle.executable.string());
  if (auto p = put(app / mu::kInfoPlist, info_plist(bundle.identifier, bundle.version), 0644); !p)
    return std::unexpected(p.error());
  for (const auto& [name, bytes] : bundle.resources)
    if (auto p = put(app / mu::kResources / name, bytes, 0644); !p) return std::unexpected(p.error());
  // The seal is made from the folder as it stands at this call, so it comes after the last
  // resource.
  if (auto s = write_seal(app); !s) return std::unexpected(s.error());
  return app;
}

std::expected<void, std::string> write_seal(const fs::path& app) {
  auto list = mu::seal(app);
  // The list is made before the seal file is touched, so a failure here leaves an earlier seal as
  // it was.
  if (!list) return std::unexpected(list.error());
  return put(app / mu::kSealFile, *list, 0644);
}

std::expected<void, std::string> zip(const fs::path& out, const fs::path& archive) {
  std::error_code ec;
  // zip adds to an existing archive and would keep its old entries, so that one goes first. The
  // command runs in `out` to make the entries start at the application folder's name, which is why
  // the archive path is made absolute.
  fs::remove(archive, ec);
  // -X: no extra attributes, -y: a link would be stored as a link (and refused).
  auto run = support::process::run("/usr/bin/zip", {"-q", "-r", "-X", "-y", fs::absolute(archive).string(),
                                                    std::string(mu::kAppName)},
                                   {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"}, out);
  if (!run) return std::unexpected("cannot run zip: " + run.error());
  if (run->status != 0) return std::unexpected("zip failed with status " + std::to_string(run->status));
  return {};
}

}  // namespace packaging
