#include <sys/stat.h>

#include "build_settings.hpp"
#include "macos_update.hpp"
#include "platform.hpp"
#include "self_update/files.hpp"
#include "support/files.hpp"

namespace self_update::macos {
namespace {

namespace fs = std::filesystem;

// `inner` is `outer` or lies below it, comparing whole components.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto a = support::files::components(inner);
  auto b = support::files::components(outer);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

bool plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

bool on_mounted_volume(const fs::path& app) {
  for (auto volume : kMountedVolumes)
    if (inside(app, fs::path(volume))) return true;
  return false;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path executable_in(const fs::path& app) {
  return app / kContents / kExecutableFolder / config::executable_name;
}

std::expected<fs::path, std::string> bundle(const fs::path& executable) {
  // 1. Three ancestors: its folder, Contents and the application folder.
  fs::path ancestors[3];
  fs::path at = executable;
  for (auto& up : ancestors) {
    if (!at.has_parent_path() || at.parent_path() == at) return std::unexpected(kNotInApp);
    up = at.parent_path();
    at = up;
  }
  // 2. The names of the layout; the middle one is not examined.
  if (ancestors[0].filename() != kExecutableFolder || ancestors[2].extension() != kAppExtension ||
      executable.filename() != config::executable_name)
    return std::unexpected(kNotInstalledApp);
  // 3. The application folder.
  return ancestors[2];
}

std::expected<void, std::string> check_target(const fs::path& executable) {
  // 1-2. A plain path, no link in it or above it.
  if (!plain_absolute(executable)) return std::unexpected(kUnsafeLauncherPath);
  if (auto s = safe(executable); !s) return s;
  // 3. Inside an application folder.
  auto app = bundle(executable);
  if (!app) return std::unexpected(app.error());
  // 4. Not one the updater unpacked.
  auto updater = root();
  if (!updater) return std::unexpected(updater.error());
  if (inside(*app, *updater)) return std::unexpected(kMoveLauncher);
  // 5. Nor in the data root or on a mounted volume, and a real file.
  auto data = platform::data_root();
  if (!data) return std::unexpected(data.error());
  if (inside(*app, *data) || on_mounted_volume(*app) || !regular_file(executable))
    return std::unexpected(kMoveLauncher);
  return {};
}

}  // namespace self_update::macos
