// self-update-driver: a launcher without a window for the self-update tests, built
// once per version. Like the launcher it tries the helper switches first, so its copy
// in a job folder is a real install helper.
//   self-update-driver check download install   each answer as one line "NAME ok|err TEXT"
//   self-update-driver --brantover-update-ready=JOB   confirms like the page does at start
//   self-update-driver                              a plain start
// Test settings come from the environment (never in the launcher itself):
//   BRANTOVER_TEST_ROOTS   the authority the update client trusts (PEM file)
//   BRANTOVER_TEST_MARKS   a file that gets one line per start: "VERSION started",
//                          "VERSION ready", "VERSION ready-failed TEXT", "VERSION helper-gone",
//                          and from the helper "VERSION helper-waiting" when it waits for us
//   BRANTOVER_TEST_READY_MS, BRANTOVER_TEST_EXIT_MS   the helper's waits
//   BRANTOVER_TEST_HOLD    after a successful install, quit only once this file exists
//   BRANTOVER_TEST_OVERWRITE   the helper's copy of the archive is overwritten with this
//                          file's bytes before it is sealed, as another process may
//   BRANTOVER_TEST_CRASH_AT    the helper marks "VERSION helper-stopped STEP" and ends at once
//                          with code 86 after this move of its swap or rollback, as one
//                          stopped by a power cut would
// The new version marks "VERSION copy-held" or "VERSION copy-gone": whether the helper
// that waits for it still holds the archive's copy in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "game_lock.hpp"
#include "self_update.hpp"
#include "self_update/check.hpp"
#include "self_update/install.hpp"
#include "self_update/ready.hpp"
#include "support/files.hpp"
#include "support/recording_app.hpp"

namespace {

constexpr int kCrashExit = 86;

void mark(const std::string& text) {
  const char* file = std::getenv("BRANTOVER_TEST_MARKS");
  if (!file) return;
  std::string line = std::string(config::version) + " " + text + "\n";
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::chrono::milliseconds from_env(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v ? std::chrono::milliseconds(std::atol(v)) : fallback;
}

void answer(const std::string& name, const std::expected<std::string, std::string>& r) {
  std::printf("%s %s %s\n", name.c_str(), r ? "ok" : "err", r ? r->c_str() : r.error().c_str());
  std::fflush(stdout);
}

// Keeps the quitting launcher alive while a test acts during the helper's wait.
void hold() {
  const char* file = std::getenv("BRANTOVER_TEST_HOLD");
  if (!file) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(file, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// What another process of the user may do to the helper's copy before its seal: open it
// by its name under /proc and write to it.
void overwrite(int copy) {
  const char* from = std::getenv("BRANTOVER_TEST_OVERWRITE");
  if (!from) return;
  auto bytes = support::files::read(from);
  std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(copy);
  int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || !bytes) return;
  (void)support::files::write_all(fd, *bytes);
  ::close(fd);
}

bool holds_copy(pid_t helper) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(helper) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("/memfd:installer")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  self_update::macos::HelperTiming timing;
  timing.ready = from_env("BRANTOVER_TEST_READY_MS", timing.ready);
  timing.launcher_exit = from_env("BRANTOVER_TEST_EXIT_MS", timing.launcher_exit);
  timing.ready_poll = timing.launcher_poll = std::chrono::milliseconds(10);
  timing.waiting = [] { mark("helper-waiting"); };
  timing.copied = overwrite;
  if (const char* crash_at = std::getenv("BRANTOVER_TEST_CRASH_AT"))
    timing.step = [crash_at = std::string(crash_at)](std::string_view step) {
      if (step != crash_at) return;
      mark("helper-stopped " + crash_at);
      ::_exit(kCrashExit);
    };
  if (self_update::helper(args, timing)) return 0;

  if (!args.empty() && args[0].starts_with(self_update::kReadySwitch)) {
    pid_t helper = ::getppid();  // the install helper waits for us until it sees `ready`
    mark(holds_copy(helper) ? "copy-held" : "copy-gone");
    auto r = self_update::launcher_update_ready(args);
    mark(r ? std::string("ready") : "ready-failed " + r.error());
    game_lock::wait_for_exit(helper);
    mark("helper-gone");
    return 0;
  }
  if (args.empty()) {
    mark("started");
    return 0;
  }

  self_update::Seams seams;
  if (const char* roots = std::getenv("BRANTOVER_TEST_ROOTS")) {
    auto pem = support::files::read(roots);
    if (pem) seams.roots_pem = *pem;
  }
  testing_support::RecordingApp app;
  auto& runtime = app.state().get<self_update::Runtime>();
  for (const auto& command : args) {
    if (command == "check") {
      auto s = self_update::launcher_update_check(app.runtime(), runtime, seams);
      answer(command, s ? std::expected<std::string, std::string>(support::json::dump(self_update::to_json(*s)))
                        : std::unexpected(s.error()));
    } else if (command == "download") {
      answer(command, self_update::launcher_update_download(app.runtime(), runtime, seams));
    } else if (command == "install") {
      auto r = self_update::launcher_update_install(app, runtime);
      answer(command, r ? std::expected<std::string, std::string>("") : std::unexpected(r.error()));
      if (r) {  // the application quits
        hold();
        return 0;
      }
    }
  }
  return 0;
}
