#include "self_update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_settings.hpp"
#include "game_lock.hpp"
#include "macos_update.hpp"
#include "platform.hpp"
#include "self_update/check.hpp"
#include "self_update/files.hpp"
#include "self_update/ready.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace self_update {
namespace {

namespace fs = std::filesystem;

using Fail = std::unexpected<std::string>;

// 3. The executable being replaced, at a place where it may be replaced.
std::expected<fs::path, std::string> running_launcher() {
  auto own = support::process::own_executable();
  if (!own) return Fail(kNoLauncher);
  // The system's name for the running program has every link resolved (it is the one the
  // swap acts on); the path it was started by still shows a linked applications folder
  // or a link to the program, which are refused as a link in that name would be.
  if (auto started = support::process::started_as())
    if (auto s = safe(*started); !s) return Fail(s.error());
  if (auto t = macos::check_target(*own); !t) return Fail(t.error());
  // job.json keeps the path as text; the platform's paths are UTF-8.
  if (!support::utf8::valid(own->string())) return Fail(macos::kUnsafeLauncherPath);
  return *own;
}

// 4. The staged envelope as the download stored it.
std::expected<Envelope, std::string> staged_envelope(const fs::path& job) {
  auto text = support::files::read(job / kEnvelopeFile);
  if (!text) return Fail(kNoManifest);
  auto envelope = read_envelope(*text);
  if (!envelope) return Fail(kBadStagedManifest);
  return *envelope;
}

// 5-7. Still signed, newer than this build, and the archive as downloaded.
std::expected<Manifest, std::string> verified_release(const fs::path& job, const Envelope& envelope) {
  auto dir = root();
  if (!dir) return Fail(dir.error());
  auto seen = receipt(*dir);
  if (!seen) return Fail(seen.error());
  auto manifest = verify(envelope, config::version, *seen);
  if (!manifest) return Fail(manifest.error());
  if (manifest->version == config::version) return Fail(kNotVerified);
  auto archive = hash(job / kInstallerFile);
  if (!archive) return Fail(archive.error());
  if (archive->first != manifest->size || archive->second != manifest->sha256) return Fail(kNotVerified);
  return *manifest;
}

// 8. The helper must be able to put a folder beside the application.
std::expected<void, std::string> writable_beside(const fs::path& executable) {
  auto app = macos::bundle(executable);
  if (!app) return Fail(app.error());
  fs::path probe = app->parent_path() / (std::string(kWriteCheckPrefix) + support::uuid::v4());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(kFolderReadOnly);
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return Fail(kFolderCheckFailed);
  return {};
}

// 9-10. The helper is a copy of this executable, runnable.
std::expected<std::string, std::string> copy_helper(const fs::path& executable, const fs::path& job) {
  auto digest = hash(executable);
  if (!digest) return Fail(digest.error());
  fs::path helper = job / kHelperFile;
  if (!support::files::copy(executable, helper)) return Fail(kHelperCopyFailed);
  if (auto x = platform::executable(helper); !x) return Fail(x.error());
  return digest->second;
}

// 12. Detached from this process's session and streams: it outlives the launcher.
std::expected<void, std::string> start_helper(const fs::path& job) {
  support::process::Options options;
  options.program = (job / kHelperFile).string();
  options.args = {std::string(kHelperSwitch)};
  options.in = options.out = options.err = support::process::Stream::null();
  options.new_session = true;
  auto started = support::process::start(options);
  if (!started) return Fail(kHelperStartFailed);
  return {};  // the handle reaps it in the background
}

}  // namespace

std::expected<std::optional<support::Fd>, std::string> idle_game() {
  auto data = platform::data_root();
  if (!data) return Fail(data.error());
  if (auto s = safe(*data); !s) return Fail(s.error());
  struct stat st {};
  if (::stat(data->c_str(), &st) != 0) return std::optional<support::Fd>();
  auto lock = game::instance_lock(*data);
  if (!lock) return Fail(kCloseGame);
  return std::optional<support::Fd>(std::move(*lock));
}

std::expected<void, std::string> launcher_update_install(shell::AppHandle& app, Runtime& runtime) {
  // 1. No game and no update pass, until the command ends.
  auto game_lock = idle_game();
  if (!game_lock) return Fail(game_lock.error());

  // 2. The self-update state, held for the whole command.
  Held held(runtime);
  if (held.poisoned()) return Fail(kLockPoisoned);
  if (held->busy) return Fail(kBusy);
  if (!held->staged) return Fail(kNotDownloaded);
  const fs::path job = *held->staged;
  if (auto s = safe(job); !s) return Fail(s.error());

  auto target = running_launcher();
  if (!target) return Fail(target.error());
  auto envelope = staged_envelope(job);
  if (!envelope) return Fail(envelope.error());
  if (auto m = verified_release(job, *envelope); !m) return Fail(m.error());
  if (auto w = writable_beside(*target); !w) return w;
  auto original_hash = copy_helper(*target, job);
  if (!original_hash) return Fail(original_hash.error());

  // 11. The record the helper and the new version go by.
  Job record{*envelope, target->string(), static_cast<std::uint32_t>(::getpid()), *original_hash};
  if (auto b = bytes(job / kJobFile, write_job(record)); !b) return b;

  if (auto s = start_helper(job); !s) return s;

  // 13. No further check, download or install in this process.
  held->busy = true;
  app.quit(0);
  return {};
  // 14. The self-update lock goes first, then the game lock.
}

}  // namespace self_update
