// The self-update end to end in the real window. The launcher 0.1.17 is installed as an
// application folder in a temporary folder and started under Xvfb; its page's widget
// loads the build, confirms (nothing to confirm), checks the feed that the fake backend
// serves over https with the build's test authority, downloads the signed 0.1.18 and
// installs it. The helper swaps the folders and starts 0.1.18, whose page confirms the
// job and finds itself current. The launchers are self-update-window builds: the
// launcher with a watcher that writes what the widget shows to a marks file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "build_settings.hpp"
#include "game_lock.hpp"
#include "macos_update.hpp"
#include "packaging/bundle.hpp"
#include "self_update/files.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/command.hpp"
#include "support/launcher_release.hpp"
#include "support/poll.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/tree.hpp"
#include "support/x_session.hpp"

namespace {

namespace fs = std::filesystem;
namespace mu = self_update::macos;
using namespace testing_support;
using namespace std::chrono_literals;

const fs::path kPrograms = fs::path(BRANTOVER_BUILD_DIR) / "tests";
const fs::path kPki = BRANTOVER_TEST_PKI_DIR;
const std::string kInstallerRoute = "/launcher/macos-aarch64/versions/0\\.1\\.18/BRANTOVER-Launcher-aarch64\\.app\\.zip";

std::string contents(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? read_file(path) : std::string();
}

std::size_t requests_to(const FakeBackend& fake, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : fake.log())
    if (r.method == "GET" && r.path == path) ++n;
  return n;
}

class SelfUpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.listen_https("update", load_identity(kPki / "server.pem", kPki / "server.key"), "127.0.0.1",
                      BRANTOVER_UPDATE_PORT);
    x = std::make_unique<XSession>();
    fs::create_directories(apps());
    fs::create_directories(t / "run");
    ::chmod((t / "run").c_str(), 0700);
    auto app = packaging::stage({kPrograms / "self-update-window", "0.1.17", std::string(config::app_identifier), {}},
                                apps());
    ASSERT_TRUE(app) << app.error();
    installed = snapshot(*app);
  }

  void TearDown() override {
    for (pid_t pid : {launcher, next})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        wait_exit(pid, 10s);
      }
    fake.stop();
  }

  // The signed 0.1.18 whose feed and archive wait for the test's word.
  void offer_next() {
    fs::path out = t / "candidate";
    ASSERT_TRUE(packaging::stage({kPrograms / "self-update-window-next", "0.1.18", std::string(config::app_identifier), {}},
                                 out));
    ASSERT_TRUE(packaging::zip(out, t / "candidate.zip"));
    const std::string origin = "https://127.0.0.1:" + std::to_string(BRANTOVER_UPDATE_PORT);
    auto release = make_launcher_release(origin, "0.1.18", 7, read_file(t / "candidate.zip"));
    feed_path = "/launcher/macos-aarch64/latest/update.json";
    installer_path = release.installer_path();
    feed = release.feed_reply();
    feed.hold = feed_hold;
    fake.reply("GET", feed_route(), feed);
    Reply installer = release.installer_reply();
    installer.hold = installer_hold;
    fake.reply("GET", kInstallerRoute, installer);
  }

  pid_t start_installed() {
    return spawn(mu::executable_in(apps() / mu::kAppName).string(), {},
                 {{"HOME", (t / "home").string()},
                  {"XDG_RUNTIME_DIR", (t / "run").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t / "run/no-bus").string()},
                  {"DISPLAY", x->display()},
                  {"NO_AT_BRIDGE", "1"},
                  {"PATH", "/usr/bin:/bin"},
                  {"BRANTOVER_TEST_MARKS", marks().string()}});
  }

  fs::path apps() const { return t / "Apps"; }
  fs::path updater() const { return t / "home/Library/Application Support/Brantover/launcher-updater"; }
  fs::path marks() const { return t / "marks"; }
  bool marked(const std::string& line) const { return contents(marks()).find(line + "\n") != std::string::npos; }
  // `line` shows after `earlier` did.
  bool marked_after(const std::string& earlier, const std::string& line) const {
    const std::string m = contents(marks());
    auto at = m.find(earlier + "\n");
    return at != std::string::npos && m.find(line + "\n", at) != std::string::npos;
  }
  std::string widget(const std::string& version, const std::string& shown) const {
    return version + " widget Launcher " + version + " | " + shown;
  }
  pid_t pid_of(const std::string& version) const {
    const std::string m = contents(marks());
    auto at = m.find(version + " pid ");
    return at == std::string::npos ? -1 : std::atoi(m.c_str() + at + version.size() + 5);
  }

  TempDir t;
  FakeBackend fake;
  std::unique_ptr<XSession> x;
  Tree installed;
  std::shared_ptr<Hold> feed_hold = std::make_shared<Hold>();
  std::shared_ptr<Hold> installer_hold = std::make_shared<Hold>();
  Reply feed;
  std::string feed_path, installer_path;
  pid_t launcher = -1, next = -1;
};

TEST_F(SelfUpdateWindow, InstalledLauncherUpdatesItselfAndTheNewVersionConfirms) {
  offer_next();
  launcher = start_installed();

  // 0.1.17: the build is loaded and the check is on its way.
  ASSERT_TRUE(feed_hold->wait_held(1, 60s)) << contents(marks());
  ASSERT_TRUE(eventually([&] { return marked(widget("0.1.17", "Обновляем… |  | error=false")); }))
      << contents(marks());
  EXPECT_EQ(requests_to(fake, installer_path), 0u);
  feed_hold->release();
  // The next version's check waits too, so that the watcher sees it under way.
  auto next_feed_hold = std::make_shared<Hold>();
  feed.hold = next_feed_hold;
  fake.reply("GET", feed_route(), feed);

  // The update is found and downloads at once: the player is not asked.
  ASSERT_TRUE(installer_hold->wait_held(1, 60s)) << contents(marks());
  ASSERT_TRUE(eventually([&] {
    return marked(widget("0.1.17", "Обновляем… | Автообновление: скачиваем и проверяем Launcher… | error=false"));
  })) << contents(marks());
  installer_hold->release();

  // The install quits 0.1.17; its helper swaps in 0.1.18 and starts it.
  auto code = wait_exit(launcher, 60s);
  ASSERT_TRUE(code) << contents(marks());
  EXPECT_EQ(*code, 0);
  launcher = -1;
  ASSERT_TRUE(eventually([&] { return pid_of("0.1.18") > 0; })) << contents(marks());
  next = pid_of("0.1.18");
  // The helper started it with the environment it was given: none of the web engine's
  // settings came down from 0.1.17.
  EXPECT_EQ(engine_settings(environment_of(next)), std::vector<std::string>{});

  // 0.1.18 confirms the job, then checks the same feed and finds itself current.
  auto jobs = entries_named(updater(), self_update::kJobPrefix);
  ASSERT_EQ(jobs.size(), 1u);
  const fs::path job = jobs[0];
  ASSERT_TRUE(eventually([&] { return contents(job / "ready") == "0.1.18"; })) << contents(job / "failure.txt");
  ASSERT_TRUE(next_feed_hold->wait_held(1, 60s)) << contents(marks());
  ASSERT_TRUE(eventually([&] { return marked(widget("0.1.18", "Обновляем… |  | error=false")); }))
      << contents(marks());
  next_feed_hold->release();
  ASSERT_TRUE(eventually([&] {
    return marked_after(widget("0.1.18", "Обновляем… |  | error=false"), widget("0.1.18", "О приложении |  | error=false"));
  })) << contents(marks());
  EXPECT_EQ(requests_to(fake, feed_path), 2u);
  EXPECT_EQ(requests_to(fake, installer_path), 1u);
  EXPECT_EQ(contents(updater() / "receipt.json"), "{\"sequence\":7,\"version\":\"0.1.18\"}");

  // The helper has ended (it held the game lock to its end) and left no failure.
  const fs::path data = updater().parent_path();
  ASSERT_TRUE(eventually([&] { return game::instance_lock(data).has_value(); }));
  EXPECT_FALSE(fs::exists(job / "failure.txt")) << contents(job / "failure.txt");

  // The application folder now holds 0.1.18; 0.1.17 is kept beside it as it was.
  auto info = capture(mu::executable_in(apps() / mu::kAppName).string(), {"--brantover-build-info"});
  EXPECT_NE(info.find("\"version\":\"0.1.18\""), std::string::npos) << info;
  auto work = entries_named(apps(), mu::kWorkPrefix);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(snapshot(work[0] / mu::kPreviousApp), installed);
  EXPECT_FALSE(fs::exists(work[0] / mu::kFailedApp));

  // Nothing the 0.1.17 page showed was an error.
  EXPECT_EQ(contents(marks()).find("error=true"), std::string::npos) << contents(marks());
}

}  // namespace
