// The install helper: a copy of the launcher in its job folder that waits for the
// launcher to quit, swaps the new application folder in, and puts the old one back
// when the new version does not confirm its start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "build_settings.hpp"
#include "macos_update.hpp"
#include "self_update/files.hpp"
#include "self_update/install.hpp"
#include "self_update/ready.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace self_update::macos {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;
using Clock = std::chrono::steady_clock;

// unzip reads options from its environment: it gets a fixed one.
const std::vector<std::string> kToolEnvironment = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
// unzip takes a path: it is given the checked copy as its standard input and reads it there.
const std::string kHeldArchive = "/proc/self/fd/0";

struct Helper {
  fs::path job;          // its job folder
  Job record;            // job.json
  Manifest manifest;     // the verified release
  fs::path archive;      // installer.zip
  support::Fd installer{-1};  // its bytes as checked after the wait, the only ones read from then on
  fs::path app;          // the installed application folder
  fs::path work;         // the work folder beside it
};

// 1-2. A helper copy directly in a job folder of the updater root.
std::expected<void, std::string> own_place(Helper& h) {
  auto own = support::process::own_executable();
  if (!own) return Fail(kNoHelper);
  h.job = own->parent_path();
  if (h.job.empty() || h.job == *own) return Fail(kNoHelperFolder);
  if (auto s = safe(h.job); !s) return s;
  auto dir = root();
  if (!dir) return Fail(dir.error());
  if (!directly_in(h.job, *dir) || own->filename() != kHelperFile) return Fail(kUnsafeHelper);
  h.archive = h.job / kInstallerFile;
  return {};
}

// 3. The record of this install attempt.
std::expected<void, std::string> read_record(Helper& h) {
  auto text = support::files::read(h.job / kJobFile);
  if (!text) return Fail(kNoJob);
  auto record = read_job(*text);
  if (!record) return Fail(kBadJob);
  h.record = std::move(*record);
  return {};
}

// 5. The release is still signed and not behind the receipt.
std::expected<void, std::string> verify_release(Helper& h) {
  auto dir = root();
  if (!dir) return Fail(dir.error());
  auto seen = receipt(*dir);
  if (!seen) return Fail(seen.error());
  auto manifest = verify(h.record.envelope, config::version, *seen);
  if (!manifest) return Fail(manifest.error());
  h.manifest = std::move(*manifest);
  return {};
}

// 6. Nothing changed since the install command: helper, launcher and archive.
std::expected<void, std::string> same_files(const Helper& h) {
  for (const fs::path& exe : {h.job / kHelperFile, fs::path(h.record.target)}) {
    auto digest = hash(exe);
    if (!digest) return Fail(digest.error());
    if (digest->second != h.record.original_hash) return Fail(kHelperCheckFailed);
  }
  auto archive = hash(h.archive);
  if (!archive) return Fail(archive.error());
  if (archive->first != h.manifest.size || archive->second != h.manifest.sha256) return Fail(kHelperCheckFailed);
  return {};
}

// 7. The launcher that started us has ended.
std::expected<void, std::string> wait_for_launcher(const Helper& h, const HelperTiming& timing) {
  const auto deadline = Clock::now() + timing.launcher_exit;
  if (timing.waiting) timing.waiting();
  for (;;) {
    if (::kill(static_cast<pid_t>(h.record.parent), 0) != 0) return {};
    if (Clock::now() >= deadline) return Fail(kLauncherStillRuns);
    std::this_thread::sleep_for(timing.launcher_poll);
  }
}

// After the wait the archive is read once more, into a private copy that nothing can
// change, and checked again: what is listed and unpacked are exactly these bytes.
std::expected<void, std::string> hold_archive(Helper& h, const HelperTiming& timing) {
  auto copy = hashed_copy(h.archive, timing.copied);
  if (!copy) return Fail(copy.error());
  if (copy->size != h.manifest.size || copy->sha256 != h.manifest.sha256) return Fail(kHelperCheckFailed);
  h.installer = std::move(copy->fd);
  return {};
}

std::expected<support::process::Output, std::string> unzip(const Helper& h, std::vector<std::string> args) {
  return support::process::run(kUnzip, std::move(args), kToolEnvironment, {}, h.installer.fd);
}

// 9. Every entry lies inside the one application folder.
std::expected<void, std::string> list_archive(const Helper& h) {
  auto names = unzip(h, {"-Z1", kHeldArchive});
  if (!names) return Fail(kListFailed);
  if (!support::utf8::valid(names->out)) return Fail(kBadNames);
  if (names->status != 0 || names->out.empty()) return Fail(kUnsafeZip);
  std::size_t entries = 0;
  for (std::size_t start = 0; start < names->out.size(); ++entries) {
    std::size_t end = names->out.find('\n', start);
    if (end == std::string::npos) end = names->out.size();
    std::string_view line(names->out.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (unsafe_entry(line)) return Fail(kUnsafeZip);
    start = end + 1;
  }
  auto kinds = unzip(h, {"-Z", "-s", kHeldArchive});
  if (!kinds) return Fail(kListFailed);
  if (kinds->status != 0 || !files_and_folders_only(kinds->out, entries)) return Fail(kUnsafeZip);
  return {};
}

// 10-11. A fresh work folder beside the application.
std::expected<void, std::string> make_work_folder(Helper& h) {
  auto app = bundle(h.record.target);
  if (!app) return Fail(app.error());
  h.app = *app;
  fs::path parent = h.app.parent_path();
  if (parent.empty() || parent == h.app) return Fail(kNoAppParent);
  h.work = parent / (std::string(kWorkPrefix) + support::uuid::v4());
  if (::mkdir(h.work.c_str(), 0777) != 0) return Fail(kWorkFolderFailed);
  return {};
}

// 12. Unpacked, never overwriting and never asking.
std::expected<void, std::string> unpack(const Helper& h) {
  auto run = unzip(h, {"-qq", "-n", kHeldArchive, "-d", h.work.string()});
  if (!run) return Fail(kUnpackFailed);
  if (run->status != 0) return Fail(kUnpackBroken);
  return {};
}

bool move(const fs::path& from, const fs::path& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

// Both folders change places in one step: the application's path never stands empty,
// whenever the helper is stopped.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

void passed(const HelperTiming& timing, std::string_view step) {
  if (timing.step) timing.step(step);
}

// 14. The candidate takes the application's place, the old folder coming to the
// candidate's, and then goes aside as previous.app. A failed exchange moved nothing: the
// update is not installed, the old one is kept. A failed rename puts the old one back in
// place (not examined further), as a failed second rename of two would.
std::expected<void, std::string> swap(const Helper& h, const HelperTiming& timing) {
  const fs::path candidate = h.work / kAppName;
  if (!exchange(candidate, h.app)) return Fail(kSwapFailed);
  passed(timing, kSwapped);
  if (!move(candidate, h.work / kPreviousApp)) {
    exchange(candidate, h.app);
    return Fail(kKeepPreviousFailed);
  }
  passed(timing, kKeptPrevious);
  return {};
}

bool confirmed(const Helper& h) {
  auto text = support::files::read(h.job / kReadyFile);
  return text && *text == h.manifest.version;
}

// 15. The new version runs and writes `ready` with its version in time.
std::expected<void, std::string> confirm_start(const Helper& h, const HelperTiming& timing) {
  support::process::Options options;
  options.program = h.record.target;
  options.args = {std::string(kReadySwitch) + h.job.string()};
  auto child = support::process::start(options);
  if (!child) return Fail(kNewNotStarted);
  const auto deadline = Clock::now() + timing.ready;
  bool ended = false;
  for (;;) {
    if (confirmed(h)) return {};
    if (ended || Clock::now() >= deadline) {
      // A child already reaped is never signalled: the handle knows it was waited for.
      if (!ended) {
        child->kill(SIGKILL);
        (void)child->wait();
      }
      return Fail(kNotConfirmed);
    }
    auto exit = child->wait_for(timing.ready_poll);
    if (!exit) return Fail(kStartError);
    ended = exit->has_value();
  }
}

// 16. The old folder comes back in one step, the new one coming to previous.app's place,
// and the new one then goes aside as failed.app; the old one starts again. A failure
// names what did not happen (the old one not restored, the new one not set aside) and
// starts nothing.
std::expected<void, std::string> roll_back(const Helper& h, const std::string& reason, const HelperTiming& timing) {
  const fs::path previous = h.work / kPreviousApp;
  if (!exchange(previous, h.app)) return Fail(kRestoreFailed);
  passed(timing, kRestoredPrevious);
  if (!move(previous, h.work / kFailedApp)) return Fail(kSetAsideFailed);
  passed(timing, kSetAside);
  support::process::Options again;
  again.program = h.record.target;
  (void)support::process::start(again);
  return Fail(reason + kRestored);
}

// One mode column of the listing that means a regular file or a folder, in the forms the
// listing gives them: the Unix one of hosts that keep Unix modes (where a link shows as
// "l"), and the MS-DOS one of hosts that have no links (FAT, NTFS, HPFS and the like).
// Every other form (VMS, Amiga, THEOS, an unknown type "?") is refused: some of those
// hosts' entries are unpacked as links although their column shows no "l".
bool file_or_folder(std::string_view mode) {
  if (mode.empty() || (mode[0] != '-' && mode[0] != 'd')) return false;
  if (mode.size() == 10) return mode.find_first_not_of("-rwxsStT", 1) == std::string_view::npos;
  constexpr std::string_view kDos = "drwxahs";  // past the first place: its letter or "-"
  if (mode.size() != kDos.size() || mode[1] != 'r') return false;
  for (std::size_t i = 2; i < kDos.size(); ++i)
    if (mode[i] != '-' && mode[i] != kDos[i]) return false;
  return true;
}

}  // namespace

bool files_and_folders_only(std::string_view listing, std::size_t entries) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    lines.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  // Two header lines, one line per entry, the totals.
  if (entries == 0 || lines.size() != entries + 3) return false;
  if (!lines[0].starts_with("Archive:") || !lines[1].starts_with("Zip file size:")) return false;
  for (std::size_t i = 2; i < 2 + entries; ++i)
    if (!file_or_folder(lines[i].substr(0, lines[i].find(' ')))) return false;
  return true;
}

bool unsafe_entry(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) return true;
  if (name != kAppName && !(name.starts_with(kAppName) && name[kAppName.size()] == '/')) return true;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return true;
    start = end + 1;
  }
  return name.find('\\') != std::string_view::npos;
}

std::expected<void, std::string> run_helper(const HelperTiming& timing) {
  Helper h;
  if (auto r = own_place(h); !r) return r;
  if (auto r = read_record(h); !r) return r;
  if (auto r = check_target(h.record.target); !r) return r;
  if (auto r = verify_release(h); !r) return r;
  if (auto r = same_files(h); !r) return r;
  if (auto r = wait_for_launcher(h, timing); !r) return r;
  // 8. Held to the end: no game or update pass starts meanwhile.
  auto game_lock = idle_game();
  if (!game_lock) return Fail(game_lock.error());
  if (auto r = hold_archive(h, timing); !r) return r;
  if (auto r = list_archive(h); !r) return r;
  if (auto r = make_work_folder(h); !r) return r;
  if (auto r = unpack(h); !r) return r;
  h.installer = support::Fd(-1);  // up to 512 MiB of memory, not held through the confirmation
  // 13. Until here the installed application is untouched.
  if (auto r = validate_app(h.work / kAppName, h.manifest.version); !r) return r;
  if (auto r = swap(h, timing); !r) return r;
  if (auto r = confirm_start(h, timing); !r) return roll_back(h, r.error(), timing);
  return {};
}

}  // namespace self_update::macos
