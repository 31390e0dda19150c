// The install command and the install helper end to end: headless launchers of 0.1.17
// and 0.1.18 in application folders in a temporary folder, the release served over
// https by the fake backend, and the helper running as the detached copy it really is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "build_settings.hpp"
#include "game_lock.hpp"
#include "macos_update.hpp"
#include "packaging/bundle.hpp"
#include "self_update/check.hpp"
#include "self_update/files.hpp"
#include "self_update/install.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/command.hpp"
#include "support/json.hpp"
#include "support/launcher_release.hpp"
#include "support/poll.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/tree.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
namespace mu = self_update::macos;
using namespace testing_support;

const fs::path kPrograms = fs::path(BRANTOVER_BUILD_DIR) / "tests";

std::string contents(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? read_file(path) : std::string();
}

// One installed launcher 0.1.17 with its home, and the release it is offered.
class World {
 public:
  World(FakeBackend& fake, const std::string& ca_pem, int ready_ms) : fake_(fake), ready_ms_(ready_ms) {
    fs::create_directories(apps());
    write_file(t_ / "ca.pem", ca_pem);
    auto app = packaging::stage({kPrograms / "self-update-driver", "0.1.17", std::string(config::app_identifier), {}},
                                apps());
    if (!app) throw std::runtime_error(app.error());
    installed_ = snapshot(this->app());
  }

  fs::path apps() const { return t_ / "Apps"; }
  fs::path app() const { return apps() / mu::kAppName; }
  fs::path exe() const { return mu::executable_in(app()); }
  fs::path data() const { return t_ / "home/Library/Application Support/Brantover"; }
  fs::path updater() const { return data() / "launcher-updater"; }
  const Tree& installed() const { return installed_; }

  // An archive of one sealed application folder 0.1.18 made from `program`.
  std::string archive_of(const fs::path& program, const std::map<std::string, std::string>& resources = {}) {
    packaging::Bundle b{program, "0.1.18", std::string(config::app_identifier), {}};
    for (const auto& r : resources) b.resources.push_back(r);
    fs::path out = t_ / "candidate";
    fs::remove_all(out);
    fs::remove(t_ / "candidate.zip");
    if (!packaging::stage(b, out) || !packaging::zip(out, t_ / "candidate.zip"))
      throw std::runtime_error("cannot package the candidate");
    return read_file(t_ / "candidate.zip");
  }
  // Offers an archive of one application folder made from `program`.
  void offer_app(const fs::path& program, const std::map<std::string, std::string>& resources = {}) {
    offer(archive_of(program, resources));
  }
  void offer(std::string archive) {
    const std::string origin = "https://127.0.0.1:" + std::to_string(BRANTOVER_UPDATE_PORT);
    serve_launcher_release(fake_, make_launcher_release(origin, "0.1.18", 7, std::move(archive)));
  }

  // Runs the installed launcher with `args` and waits for it (the helper outlives it).
  CommandResult launcher(std::vector<std::string> args) const { return launcher_at(exe(), std::move(args)); }
  // The same, started by another path to it.
  CommandResult launcher_at(const fs::path& path, std::vector<std::string> args) const {
    args.insert(args.begin(), path.string());
    return run(args);
  }
  // Runs `argv` with the launcher's environment.
  CommandResult run(const std::vector<std::string>& argv) const {
    std::vector<std::string> env = {"HOME=" + (t_ / "home").string(), "PATH=/usr/bin:/bin",
                                    "BRANTOVER_TEST_ROOTS=" + (t_ / "ca.pem").string(),
                                    "BRANTOVER_TEST_MARKS=" + marks().string(),
                                    "BRANTOVER_TEST_READY_MS=" + std::to_string(ready_ms_),
                                    "BRANTOVER_TEST_EXIT_MS=20000"};
    if (hold_) env.push_back("BRANTOVER_TEST_HOLD=" + released().string());
    if (!overwrite_.empty()) env.push_back("BRANTOVER_TEST_OVERWRITE=" + overwrite_.string());
    if (!crash_at_.empty()) env.push_back("BRANTOVER_TEST_CRASH_AT=" + crash_at_);
    return run_command(argv, "", &env);
  }
  // From now on a launcher that installed quits only once release() was called.
  void hold() { hold_ = true; }
  // From now on the helper's copy of the archive gets these bytes before its seal.
  void overwrite_copy(const std::string& bytes) {
    overwrite_ = t_ / "overwrite";
    write_file(overwrite_, bytes);
  }
  void release() const { write_file(released(), ""); }
  // From now on the helper stops dead after this move of its swap or rollback ("" for none).
  void crash_at(std::string_view step) { crash_at_ = step; }
  void ready_within(int ms) { ready_ms_ = ms; }
  fs::path marks() const { return t_ / "marks"; }
  fs::path released() const { return t_ / "released"; }
  bool marked(const std::string& line) const { return contents(marks()).find(line + "\n") != std::string::npos; }

  std::vector<fs::path> named(const fs::path& dir, std::string_view prefix) const { return entries_named(dir, prefix); }
  fs::path job() const {
    auto jobs = named(updater(), self_update::kJobPrefix);
    return jobs.size() == 1 ? jobs[0] : fs::path();
  }
  std::vector<fs::path> work_folders() const { return named(apps(), mu::kWorkPrefix); }

 private:
  TempDir t_;
  FakeBackend& fake_;
  int ready_ms_;
  bool hold_ = false;
  fs::path overwrite_;
  std::string crash_at_;
  Tree installed_;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override { fake.listen_https("update", pki.server(), "127.0.0.1", BRANTOVER_UPDATE_PORT); }
  TestPki pki;
  FakeBackend fake;
};

const std::string kInstalled = "check ok {\"available\":true,\"version\":\"0.1.18\",\"mandatory\":false,"
                               "\"automatic\":true,\"message\":\"Доступна новая версия Launcher\"}\n"
                               "download ok Обновление проверено. Закройте Minecraft и установите Launcher.\n"
                               "install ok \n";

TEST_F(Install, NewVersionRunsAndThePreviousOneIsKept) {
  World w(fake, pki.ca_pem(), 20000);
  w.offer_app(kPrograms / "self-update-driver-next");
  const std::string old_exe = read_file(w.exe());

  auto run = w.launcher({"check", "download", "install"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kInstalled);
  ASSERT_TRUE(eventually([&] { return w.marked("0.1.18 helper-gone"); })) << contents(w.marks());
  EXPECT_TRUE(w.marked("0.1.18 ready"));
  // The archive's copy in memory went once it was unpacked, before the wait for the new version.
  EXPECT_TRUE(w.marked("0.1.18 copy-gone")) << contents(w.marks());

  // The new version is in place; the old folder is kept exactly as it was.
  EXPECT_NE(w.launcher({"--brantover-build-info"}).out.find("\"version\":\"0.1.18\""), std::string::npos);
  auto work = w.work_folders();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(snapshot(work[0] / mu::kPreviousApp), w.installed());
  EXPECT_FALSE(fs::exists(work[0] / mu::kFailedApp));
  EXPECT_TRUE(w.named(w.apps(), self_update::kWriteCheckPrefix).empty());

  // The job: the helper copy, its record, the confirmation and no failure.
  fs::path job = w.job();
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(read_file(job / "helper"), old_exe);
  struct stat st {};
  ASSERT_EQ(::stat((job / "helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto record = json::parse(read_file(job / "job.json"));
  ASSERT_TRUE(record);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "target", "parent", "original_hash"}));
  EXPECT_EQ((*record)["target"], w.exe().string());
  EXPECT_EQ(read_file(job / "ready"), "0.1.18");
  EXPECT_FALSE(fs::exists(job / "failure.txt"));
  EXPECT_TRUE(game::instance_lock(w.data())) << "game.lock is still held";

  // A helper under another name refuses to act, and so does one whose record was changed.
  fs::copy_file(job / "helper", job / "helper2");
  w.run({(job / "helper2").string(), "--brantover-self-update-helper"});
  EXPECT_EQ(contents(job / "failure.txt"), mu::kUnsafeHelper);
  (*record)["original_hash"] = std::string(64, '0');
  write_file(job / "job.json", json::dump(*record));
  w.run({(job / "helper").string(), "--brantover-self-update-helper"});
  EXPECT_EQ(contents(job / "failure.txt"), mu::kHelperCheckFailed);
}

// The command's first checks, in this process: the game lock comes before everything.
TEST(InstallCommand, GameLockComesFirstThenTheStagedDownloadThenThePlace) {
  TempDir t;
  HomeScope home(t.path());
  RecordingApp app;
  auto& runtime = app.state().get<self_update::Runtime>();
  auto install = [&] {
    auto r = self_update::launcher_update_install(app, runtime);
    return r ? std::string() : r.error();
  };
  // No data root: no lock is needed, and nothing was downloaded.
  EXPECT_EQ(install(), self_update::kNotDownloaded);
  fs::path data = t / "Library/Application Support/Brantover";
  fs::create_directories(data / "launcher-updater/job-1");
  {
    auto game = game::instance_lock(data);
    ASSERT_TRUE(game);
    EXPECT_EQ(install(), self_update::kCloseGame);
    runtime.inner.busy = true;
    EXPECT_EQ(install(), self_update::kCloseGame);
  }
  EXPECT_EQ(install(), self_update::kBusy);
  runtime.inner.busy = false;
  runtime.inner.staged = data / "launcher-updater/job-1";
  EXPECT_EQ(install(), mu::kNotInstalledApp);  // this test program is no application folder
  EXPECT_TRUE(fs::is_empty(data / "launcher-updater/job-1"));
  EXPECT_TRUE(app.log().empty());
}

TEST_F(Install, UnconfirmedStartRestoresThePreviousVersion) {
  const std::string not_confirmed = std::string(mu::kNotConfirmed) + mu::kRestored;
  struct Case {
    const char* what;
    std::map<std::string, std::string> resources;
  };
  const Case cases[] = {
      {"exits at once", {{"exit", ""}}},
      {"ready with a line end", {{"ready-text", "0.1.18\n"}}},
      {"ready with another version", {{"ready-text", "0.1.19"}}},
      {"hangs", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w(fake, pki.ca_pem(), 1500);
    w.offer_app(kPrograms / "update-candidate", c.resources);
    EXPECT_EQ(w.launcher({"check", "download", "install"}).out, kInstalled);
    fs::path job = w.job();
    ASSERT_TRUE(eventually([&] { return contents(job / "failure.txt") == not_confirmed; }))
        << contents(job / "failure.txt");
    ASSERT_TRUE(eventually([&] { return w.marked("0.1.17 started"); }));

    EXPECT_EQ(snapshot(w.app()), w.installed());
    auto work = w.work_folders();
    ASSERT_EQ(work.size(), 1u);
    EXPECT_TRUE(fs::exists(mu::executable_in(work[0] / mu::kFailedApp)));
    EXPECT_FALSE(fs::exists(work[0] / mu::kPreviousApp));
    EXPECT_TRUE(game::instance_lock(w.data())) << "game.lock is still held";
    if (c.resources.contains("exit")) {
      EXPECT_FALSE(fs::exists(job / "ready"));
      EXPECT_EQ(w.launcher({"check"}).out,
                "check ok {\"available\":true,\"version\":\"0.1.18\",\"mandatory\":false,\"automatic\":false,"
                "\"message\":\"" + std::string(self_update::kUnfinishedMessage) + "\"}\n");
    }
  }
}

TEST_F(Install, AHelperStoppedAfterAnyMoveLeavesALauncherThatStartsInPlace) {
  // Where each folder is once the move is done: "app" is the application's path, the
  // others are names in the work folder. The rollback's run has a candidate that ends at once.
  struct Case {
    std::string_view step;
    bool confirms;
    const char* in_place;   // the version that starts from the application's path
    std::string_view old_at;
    std::string_view new_at;
  } cases[] = {
      {mu::kSwapped, true, "0.1.18", mu::kAppName, "app"},
      {mu::kKeptPrevious, true, "0.1.18", mu::kPreviousApp, "app"},
      {mu::kRestoredPrevious, false, "0.1.17", "app", mu::kPreviousApp},
      {mu::kSetAside, false, "0.1.17", "app", mu::kFailedApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    World w(fake, pki.ca_pem(), 20000);
    if (c.confirms) {
      w.offer_app(kPrograms / "self-update-driver-next");
    } else {
      w.ready_within(1500);
      w.offer_app(kPrograms / "update-candidate", {{"exit", ""}});
    }
    w.crash_at(c.step);
    EXPECT_EQ(w.launcher({"check", "download", "install"}).out, kInstalled);
    ASSERT_TRUE(eventually([&] { return w.marked("0.1.17 helper-stopped " + std::string(c.step)); }))
        << contents(w.marks());
    w.crash_at("");

    auto work = w.work_folders();
    ASSERT_EQ(work.size(), 1u);
    auto at = [&](std::string_view name) { return name == "app" ? w.app() : work[0] / name; };
    if (!fs::exists(w.exe())) {
      ADD_FAILURE() << "no launcher at the application's path";
      continue;
    }
    EXPECT_NE(w.launcher({"--brantover-build-info"}).out.find("\"version\":\"" + std::string(c.in_place) + "\""),
              std::string::npos);
    EXPECT_EQ(snapshot(at(c.old_at)), w.installed()) << "the old folder is kept whole";
    EXPECT_TRUE(fs::exists(mu::executable_in(at(c.new_at))));
    ASSERT_FALSE(w.job().empty());
    EXPECT_FALSE(fs::exists(w.job() / "failure.txt")) << "a helper stopped dead writes no failure";
    EXPECT_TRUE(game::instance_lock(w.data())) << "the stopped helper's game lock went with it";

    // The launcher in place goes on: the old one installs the new version again.
    if (c.in_place == std::string_view("0.1.17")) {
      w.ready_within(20000);
      w.offer_app(kPrograms / "self-update-driver-next");
      auto again = w.launcher({"check", "download", "install"});
      EXPECT_TRUE(again.out.ends_with("install ok \n")) << again.out;
      ASSERT_TRUE(eventually([&] { return w.marked("0.1.18 helper-gone"); })) << contents(w.marks());
      EXPECT_NE(w.launcher({"--brantover-build-info"}).out.find("\"version\":\"0.1.18\""), std::string::npos);
    }
  }
}

TEST_F(Install, HostileArchiveIsRefusedBeforeAnythingIsUnpacked) {
  const std::string app = std::string(mu::kAppName) + "/";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  };
  const Case cases[] = {
      {"parent part", {{app, "", 040755}, {app + "../evil", "x"}}},
      {"absolute", {{"/tmp/evil", "x"}}},
      {"backslash", {{app + "Contents\\evil", "x"}}},
      {"resource fork folder", {{"__MACOSX/" + app + "evil", "x"}}},
      {"second folder", {{app + "Contents/x", "x"}, {"evil/x", "x"}}},
      {"link", {{app + "Contents/evil", "/etc/passwd", 0120777}}},
      // Listed in the VMS form, which shows no link, and still unpacked as one.
      {"link made on VMS", {{app, "", 040755}, {app + "Contents/evil", "/etc/passwd", 0120777, 2}}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w(fake, pki.ca_pem(), 20000);
    w.offer(zip_archive(c.entries));
    EXPECT_EQ(w.launcher({"check", "download", "install"}).out, kInstalled);
    fs::path job = w.job();
    ASSERT_TRUE(eventually([&] { return !contents(job / "failure.txt").empty(); }));
    EXPECT_EQ(contents(job / "failure.txt"), mu::kUnsafeZip);
    EXPECT_TRUE(w.work_folders().empty());
    EXPECT_EQ(snapshot(w.app()), w.installed());
  }
}

// The archive is checked before the wait and again after it; what is listed and
// unpacked is the copy checked last, never the path read anew.
TEST_F(Install, ArchiveReplacedDuringTheWaitIsNotInstalled) {
  World w(fake, pki.ca_pem(), 20000);
  w.offer_app(kPrograms / "self-update-driver-next");
  // Another sealed application of the same version: it would pass every check of its own.
  const std::string other = w.archive_of(kPrograms / "self-update-driver-next", {{"swapped", "yes"}});
  w.hold();
  CommandResult run;
  std::thread launcher([&] { run = w.launcher({"check", "download", "install"}); });
  bool waiting = eventually([&] { return w.marked("0.1.17 helper-waiting"); });
  fs::path job = w.job();
  if (waiting) {
    write_file(job / "installer.swap", other);
    fs::rename(job / "installer.swap", job / "installer.zip");
  }
  w.release();
  launcher.join();
  ASSERT_TRUE(waiting) << contents(w.marks());
  EXPECT_EQ(run.out, kInstalled);
  ASSERT_TRUE(eventually([&] { return !contents(job / "failure.txt").empty() || w.marked("0.1.18 ready"); }));
  EXPECT_EQ(contents(job / "failure.txt"), mu::kHelperCheckFailed);
  EXPECT_FALSE(w.marked("0.1.18 ready"));
  EXPECT_TRUE(w.work_folders().empty());
  EXPECT_EQ(snapshot(w.app()), w.installed());
}

// The system names the running program with every link resolved; a launcher started
// through a link is refused all the same, before anything of the install is written.
TEST_F(Install, LauncherStartedThroughALinkIsRefused) {
  World w(fake, pki.ca_pem(), 20000);
  w.offer_app(kPrograms / "self-update-driver-next");
  const fs::path top = w.apps().parent_path();
  fs::create_directory_symlink(w.apps(), top / "Linked");
  fs::create_directories(top / "bin");
  fs::create_symlink(w.exe(), top / "bin/launcher");
  struct Case {
    const char* name;
    fs::path started;
  } cases[] = {
      {"a linked applications folder", top / "Linked" / mu::kAppName / "Contents/MacOS" / w.exe().filename()},
      {"a link to the program", top / "bin/launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = w.launcher_at(c.started, {"check", "download", "install"});
    ASSERT_NE(run.out.find("install "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(run.out.find("install ")), std::string("install err ") + self_update::kUnsafePath + "\n");
    for (const auto& job : w.named(w.updater(), self_update::kJobPrefix)) {
      EXPECT_FALSE(fs::exists(job / "helper"));
      EXPECT_FALSE(fs::exists(job / "job.json"));
    }
    EXPECT_EQ(snapshot(w.app()), w.installed());
  }
}

// Another process of the user writes to the helper's copy in memory between copying and
// sealing: the copy is hashed once sealed, so what would be listed and unpacked is what
// was checked, and bytes that are not the release's are refused.
TEST_F(Install, CopyWrittenBeforeItsSealIsNotInstalled) {
  World w(fake, pki.ca_pem(), 20000);
  w.offer_app(kPrograms / "self-update-driver-next");
  // Another sealed application of the same version: it would pass every check of its own.
  w.overwrite_copy(w.archive_of(kPrograms / "self-update-driver-next", {{"swapped", "yes"}}));
  EXPECT_EQ(w.launcher({"check", "download", "install"}).out, kInstalled);
  fs::path job = w.job();
  ASSERT_TRUE(eventually([&] { return !contents(job / "failure.txt").empty() || w.marked("0.1.18 ready"); }));
  EXPECT_EQ(contents(job / "failure.txt"), mu::kHelperCheckFailed);
  EXPECT_FALSE(w.marked("0.1.18 ready"));
  EXPECT_TRUE(w.work_folders().empty());
  EXPECT_EQ(snapshot(w.app()), w.installed());
}

TEST_F(Install, RunningGameStopsTheInstallBeforeAnythingIsWritten) {
  World w(fake, pki.ca_pem(), 20000);
  w.offer_app(kPrograms / "self-update-driver-next");
  EXPECT_EQ(w.launcher({"check", "download"}).exit_code, 0);
  auto game = game::instance_lock(w.data());
  ASSERT_TRUE(game);
  auto run = w.launcher({"check", "download", "install"});
  EXPECT_EQ(run.out.substr(run.out.find("install ")), std::string("install err ") + self_update::kCloseGame + "\n");
  for (const auto& job : w.named(w.updater(), self_update::kJobPrefix)) {
    EXPECT_FALSE(fs::exists(job / "helper"));
    EXPECT_FALSE(fs::exists(job / "job.json"));
  }
  EXPECT_EQ(snapshot(w.app()), w.installed());
}

}  // namespace
