// The game commands and their tasks in one process (a recording application handle,
// the real runtime pools), against a signed test release on the fake backend; and the
// same commands through build/brantover-commands after a real device sign-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "credential_store.hpp"
#include "game.hpp"
#include "game_lock.hpp"
#include "shell/state.hpp"
#include "support/backend/device_world.hpp"
#include "support/backend/objects.hpp"
#include "support/driver.hpp"
#include "support/keyring.hpp"
#include "support/recording_app.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"
#include "support/tree.hpp"
#include "update/path_policy.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using namespace testing_support;

// The signed release is built for this origin and the fake backend listens on the same port, so
// the two must change together.
const std::string kOrigin = "http://127.0.0.1:" + std::to_string(BRANTOVER_TEST_API_PORT);
// Both the stored device record and its keyring target are made from this string, trailing slash
// included.
const std::string kEndpoint = kOrigin + "/";

// Tests depend on this exact list: the full pass expects totalFiles and checkedFiles of 4, and
// lib1.jar is read back as "lib1". Adding an entry means changing those numbers.
std::vector<ReleaseFile> files() {
  return {{"launch.json", "{\"main\":1}"},
          {"libraries/lib1.jar", "lib1"},
          {"instances/alpha/config/a.toml", "a = 1\n", "seed"},
          {"runtime/java-21/bin/java", "#!/bin/sh\necho java\n"}};
}

// Comparing the serialised form checks all the reported fields in one go, including that pid and
// logPath come out as null.
std::string status_json(const game::GameStatus& s) { return json::dump(game::to_json(s)); }

class GameRuntime : public ::testing::Test {
 protected:
  // HOME is replaced before a test runs a command, so the data root lands in this test's own
  // temporary directory. The backend starts listening last, once the channel reply and the release
  // objects are in place.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    root_ = home_ / "Library/Application Support/Brantover";
    objects_.serve(fake_);
    Release release = make_release(kOrigin, files());
    fake_.reply("GET", "/" + std::string(kReleaseChannelPath), Reply::json(200, release.envelope_bytes()));
    for (const auto& [sha, bytes] : release.objects) objects_.add(bytes);
    fake_.listen_http("backend", "127.0.0.1", BRANTOVER_TEST_API_PORT);
  }

  game::GameRuntime& runtime() { return app_.state().get<game::GameRuntime>(); }
  // Sets the account directly, with no device or backend involved. It takes account_mu because one
  // launch case calls it from inside the running start task to switch the player to "bob".
  void sign_in(const std::string& name = "alice") {
    std::lock_guard lock(runtime().account_mu);
    runtime().account = name;
  }
  // Takes raw bytes rather than a settings object so that a test can also store text that does not
  // parse, such as "{broken".
  void settings(const std::string& bytes) { write_file(root_ / "launcher-settings.json", bytes); }
  // hideAfterLaunch stays true for both values, which lets the launch failure test prove that no
  // "hide" is logged although the setting asks for it.
  void auto_start(bool on) {
    settings(std::string(R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":true,"autoStart":)") +
             (on ? "true" : "false") + "}");
  }
  // Changes the phase alone. The message stays as it was, and no game process or lock stands
  // behind a RUNNING set this way.
  void set_status(game::Phase phase) {
    std::lock_guard lock(runtime().status->mu);
    runtime().status->value.state = phase;
  }
  // Starts and waits for the start task to end.
  std::string start(const game::Seams& seams = {}) {
    // A refusal returns its error text at once. Otherwise "started" means only that the task was
    // accepted and has ended, perhaps in failure, so callers must look at the status or at
    // job_events() for the result. After wait_idle() they can do so without further waiting.
    auto s = game::game_start(app_, seams);
    if (!s) return s.error();
    EXPECT_EQ(status_json(*s), R"({"state":"STARTING","pid":null,"message":"Подготовка Minecraft","logPath":null})");
    app_.runtime().blocking.wait_idle();
    return "started";
  }
  // The prefix "event game-job " is 15 characters long, so substr(15) leaves the bare JSON. The
  // log is never cleared, so a second failure in one test yields two entries.
  std::vector<std::string> job_events() {
    std::vector<std::string> out;
    for (const auto& line : app_.log())
      if (line.starts_with("event game-job ")) out.push_back(line.substr(15));
    return out;
  }
  // Folds both outcomes into one string: the final phase such as "READY" on success, the error
  // text otherwise.
  std::string prepare(const game::Seams& seams = {}) {
    auto p = game::game_prepare(app_, seams);
    return p ? p->phase : p.error();
  }
  // Tests the lock by taking it; the temporary result gives it up again at the end of the
  // expression. Any failure to take it, not just a busy lock, reads as false.
  bool lock_free() { return game::instance_lock(root_).has_value(); }
  // Requests for the release channel are not counted, so zero means that no release file was
  // fetched, not that the backend was left alone.
  std::size_t object_requests() {
    std::size_t n = 0;
    for (const auto& r : fake_.log()) n += r.path.starts_with("/releases/objects/");
    return n;
  }
  // A device the backend trusts, kept in the run's keyring as a sign-in leaves it.
  static void trust_device(DeviceWorld& world) {
    auto d = world.add_trusted();
    credential_store::StoredDevice record{d.id, d.credential, kEndpoint, false};
    keyring_plant(credential_store::service(), credential_store::target(kEndpoint),
                  *credential_store::serialize(record));
  }
  // The exception is raised on the path of the pass itself. Its text differs from
  // game::kTaskFailed, so the tests can tell that the player sees the fixed message and not
  // "worker fault".
  static game::Seams throwing() {
    game::Seams s;
    s.before_pass = [] { throw std::runtime_error("worker fault"); };
    return s;
  }
  // Replaces the session request with f and drops the string argument. f is captured by value, so
  // the seams stay usable after the caller's function object is gone.
  static game::Seams authorize_with(std::function<std::expected<game_session::Context, std::string>()> f) {
    game::Seams s;
    s.authorize = [f](const std::string&) { return f(); };
    return s;
  }
  // Fills in the join name and leaves the rest at its defaults, so a context from here suits only
  // tests that end before a real launch.
  static game_session::Context context_for(const std::string& join_name) {
    game_session::Context c;
    c.capability.profile.joinName = join_name;
    return c;
  }

  // Members are destroyed in reverse order: the application goes first, then the object store and
  // the backend, and the temporary directory last. Keep app_ below whatever its tasks may still
  // use.
  TempDir home_;
  fs::path root_;
  FakeBackend fake_;
  ObjectStore objects_;
  RecordingApp app_;
};

TEST_F(GameRuntime, RefusalsChangeNothing) {
  EXPECT_EQ(start(), game::kNoPlayer);
  EXPECT_EQ(prepare(), game::kNoPlayer);
  EXPECT_EQ(status_json(game::game_status(runtime())),
            R"({"state":"STOPPED","pid":null,"message":"Готово к запуску","logPath":null})");

  // The settings are read before the status, so their error wins over a busy game.
  sign_in();
  settings("{broken");
  set_status(game::Phase::RUNNING);
  EXPECT_EQ(start(), "Не удалось прочитать настройки");
  auto_start(true);
  EXPECT_EQ(start(), game::kBusy);
  EXPECT_EQ(prepare(), game::kBusy);
  // By now five calls have been refused: two without a player, one for the settings and two as
  // busy. None of them sent an event or reached the backend.
  EXPECT_TRUE(job_events().empty());
  EXPECT_TRUE(fake_.log().empty());
}

TEST_F(GameRuntime, PrepareRunsAFullPassUnderTheLock) {
  sign_in();
  game::Seams seams;
  bool held = false;
  // The probe asks for a second lock from the same process. The lock excludes that too, so a
  // failed attempt here shows that the pass already holds it.
  seams.before_pass = [&] { held = !lock_free(); };
  // What update_status shows while the change set is applied.
  std::vector<update::Progress> seen;
  seams.pass.step = [&](std::string_view) { seen.push_back(game::update_status(runtime())); };
  auto p = game::game_prepare(app_, seams);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(held);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().phase, "VERIFYING");
  EXPECT_EQ(seen.back().phase, "APPLYING");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].completedFiles, seen[i - 1].completedFiles);
  EXPECT_EQ(seen.front().downloadedBytes, p->totalBytes) << "downloads end before the apply";
  EXPECT_EQ(p->phase, "READY");
  EXPECT_EQ(p->totalFiles, 4u);
  EXPECT_EQ(p->checkedFiles, 4u);
  EXPECT_EQ(p->version, "alpha-1");
  // The progress handed back and the progress kept for later update_status calls must be the same.
  EXPECT_EQ(json::dump(update::to_json(*p)), json::dump(update::to_json(game::update_status(runtime()))));
  EXPECT_EQ(read_file(root_ / "libraries/lib1.jar"), "lib1");
  EXPECT_EQ(status_json(game::game_status(runtime())),
            R"({"state":"STOPPED","pid":null,"message":"Готово к запуску","logPath":null})");
  EXPECT_TRUE(lock_free());
  EXPECT_TRUE(job_events().empty()) << "a prepare that ends normally sends no game-job";
}

TEST_F(GameRuntime, ALockHeldElsewhereStopsPassesAndShowsAsRunning) {
  sign_in();
  fs::create_directories(root_);
  auto other = game::instance_lock(root_);
  ASSERT_TRUE(other);
  // Taken before the settings file exists; it serves only for the last comparison with
  // with_settings.
  const auto before = snapshot(root_);

  EXPECT_EQ(status_json(game::game_status(runtime())),
            R"({"state":"RUNNING","pid":null,"message":"Minecraft уже запущен из другого окна Launcher","logPath":null})");
  EXPECT_EQ(prepare(), game::kUpdateLocked);
  EXPECT_EQ(runtime().status->value.message, game::kUpdateLocked);
  EXPECT_EQ(runtime().status->value.state, game::Phase::FAILED);

  auto_start(false);
  // auto_start() has just written a file, so a new snapshot is needed as the baseline for the
  // refused start.
  const auto with_settings = snapshot(root_);
  EXPECT_EQ(start(), "started");
  EXPECT_EQ(job_events(), std::vector<std::string>{
                              R"({"state":"FAILED","pid":null,"message":"Minecraft уже работает","logPath":null})"});
  EXPECT_EQ(snapshot(root_), with_settings);
  EXPECT_EQ(object_requests(), 0u);
  // Guards the check above: a snapshot that missed the new settings file would make the equality
  // meaningless.
  EXPECT_NE(before, with_settings);

  *other = support::Fd(-1);
  EXPECT_EQ(game::game_status(runtime()).state, game::Phase::FAILED) << "the probe stores nothing";
}

TEST_F(GameRuntime, ADataRootThatIsALinkIsRefusedBeforeAnythingIsMadeThroughIt) {
  sign_in();
  const fs::path target = home_ / "elsewhere";
  fs::create_directories(target);
  fs::create_directories(root_.parent_path());
  fs::create_directory_symlink(target, root_);
  struct Case {
    const char* what;
    bool auto_start;
    std::function<std::string()> run;
  } cases[] = {
      {"prepare", false, [&] { return prepare(); }},
      {"start, quick pass", false,
       [&] {
         EXPECT_EQ(start(), "started");
         return runtime().status->value.message;
       }},
      {"start, launch", true,
       [&] {
         // The join name is a valid one, so the refusal has to come from the linked root and not
         // from the name check.
         EXPECT_EQ(start(authorize_with([] { return context_for("cs0123456789abcd"); })), "started");
         return runtime().status->value.message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target / game::kLockFile);  // each case on its own
    auto_start(c.auto_start);
    // The settings are written through the link and land in target, so the snapshot must follow
    // auto_start() or it would report the test's own write as a change.
    const auto before = snapshot(target);
    EXPECT_EQ(c.run(), update::kRootIsLink);
    EXPECT_EQ(runtime().status->value.state, game::Phase::FAILED);
    EXPECT_EQ(snapshot(target), before);
    // The status probe takes no lock through the link either.
    EXPECT_EQ(game::game_status(runtime()).state, game::Phase::FAILED);
    EXPECT_EQ(snapshot(target), before);
  }
  EXPECT_FALSE(fs::exists(target / game::kLockFile));
  EXPECT_EQ(object_requests(), 0u);
}

TEST_F(GameRuntime, OneStartOrPassAtATime) {
  sign_in();
  auto_start(false);
  std::promise<void> entered, go;
  auto go_future = go.get_future().share();
  game::Seams seams;
  // set_value() throws when called twice on one promise, so these seams may go to one prepare
  // only; the competing calls use the default ones.
  seams.before_pass = [&] {
    entered.set_value();
    go_future.wait();
  };
  auto first = std::async(std::launch::async, [&] { return prepare(seams); });
  // Without this wait the second prepare could get in first and the expected kBusy would depend on
  // timing.
  entered.get_future().wait();
  EXPECT_EQ(prepare(), game::kBusy);
  EXPECT_EQ(start(), game::kBusy);
  EXPECT_EQ(game::game_status(runtime()).message, game::kChecking);
  // Must come before first.get(), which would otherwise wait for a pass that is itself waiting for
  // go.
  go.set_value();
  EXPECT_EQ(first.get(), "READY");
}

TEST_F(GameRuntime, ATaskThatThrowsEndsFailedAndTellsThePage) {
  sign_in();
  EXPECT_EQ(prepare(throwing()), game::kTaskFailed);
  const std::string failed = R"({"state":"FAILED","pid":null,"message":"Updater task failed","logPath":null})";
  EXPECT_EQ(job_events(), std::vector<std::string>{failed});
  EXPECT_TRUE(lock_free());

  auto_start(false);
  EXPECT_EQ(start(throwing()), "started");
  EXPECT_EQ(job_events(), (std::vector<std::string>{failed, failed}));
  EXPECT_EQ(status_json(game::game_status(runtime())), failed);
}

TEST_F(GameRuntime, AStartWhoseTaskCannotBePostedEndsFailed) {
  // Used in place of the fixture's app_, which has working pools. The settings still come from the
  // shared home directory.
  RecordingApp app(0);  // a blocking pool that can start no worker
  auto& runtime = app.state().get<game::GameRuntime>();
  runtime.account = "alice";
  auto_start(false);
  const std::string failed = R"({"state":"FAILED","pid":null,"message":"Updater task failed","logPath":null})";
  for (int round = 0; round < 2; ++round) {  // and the next start is not refused as busy
    auto s = game::game_start(app);
    EXPECT_EQ(s ? "<started>" : s.error(), game::kTaskFailed);
    EXPECT_EQ(status_json(game::game_status(runtime)), failed);
  }
  std::vector<std::string> events;
  for (const auto& line : app.log())
    if (line.starts_with("event game-job ")) events.push_back(line.substr(15));
  EXPECT_EQ(events, (std::vector<std::string>{failed, failed}));
  // A prepare whose task cannot be posted ends the same way instead of waiting for ever.
  auto p = game::game_prepare(app);
  EXPECT_EQ(p ? "<prepared>" : p.error(), game::kTaskFailed);
  EXPECT_EQ(status_json(game::game_status(runtime)), failed);
}

TEST_F(GameRuntime, QuickPassModeEndsReadyToLaunchWithoutTheSession) {
  sign_in();
  auto_start(false);
  bool authorized = false;
  // The error text does not matter: the second start fails with it, and the test looks only at
  // whether the hook was reached.
  auto seams = authorize_with([&]() -> std::expected<game_session::Context, std::string> {
    authorized = true;
    return std::unexpected("unused");
  });
  EXPECT_EQ(start(seams), "started");
  EXPECT_FALSE(authorized);
  EXPECT_EQ(job_events(), std::vector<std::string>{
                              R"({"state":"STOPPED","pid":null,"message":"Готово к запуску","logPath":null})"});
  EXPECT_EQ(game::update_status(runtime()).phase, "READY");
  EXPECT_TRUE(lock_free());

  // The last pass ended READY, so the next start launches even with autoStart off.
  EXPECT_EQ(start(seams), "started");
  EXPECT_TRUE(authorized);
}

TEST_F(GameRuntime, LaunchModeChecksThePlayerAndTheJoinName) {
  sign_in();
  auto_start(true);
  struct Case {
    std::string what;
    std::function<std::expected<game_session::Context, std::string>()> authorize;
    std::string message;
  } cases[] = {
      {"capability refused", [] { return std::unexpected(std::string(game_session::kNoDevice)); },
       game_session::kNoDevice},
      {"signed out meanwhile",
       [this]() -> std::expected<game_session::Context, std::string> {
         // The change happens inside the authorisation step, so the case passes only if the
         // account is compared again after the session answer arrives.
         game::game_logout(runtime());
         return context_for("cs0123456789abcd");
       },
       game::kAccountChanged},
      {"another player meanwhile",
       [this]() -> std::expected<game_session::Context, std::string> {
         sign_in("bob");
         return context_for("cs0123456789abcd");
       },
       game::kAccountChanged},
      {"join name too long", [] { return context_for("cs0123456789abcde"); }, game::kBadJoinName},
      {"join name with a dash", [] { return context_for("cs-1"); }, game::kBadJoinName},
  };
  for (const auto& c : cases) {
    // Restores "alice", since the earlier cases leave the player signed out or switched to "bob".
    sign_in();
    EXPECT_EQ(start(authorize_with(c.authorize)), "started") << c.what;
    auto status = game::game_status(runtime());
    EXPECT_EQ(status.state, game::Phase::FAILED) << c.what;
    EXPECT_EQ(status.message, c.message) << c.what;
  }
  // One failed event for each case, and below one notice for each. The names mark the limits:
  // "cs0123456789abcd" has 16 characters and is accepted, 17 are too many, and a dash is refused
  // at any length.
  EXPECT_EQ(job_events().size(), std::size(cases));
  // Failures leave the window alone even with hideAfterLaunch on; the player gets a notice.
  std::size_t notices = 0;
  for (const auto& line : app_.log()) {
    EXPECT_NE(line, "hide");
    notices += line.starts_with("notice ");
  }
  EXPECT_EQ(notices, std::size(cases));
}

TEST_F(GameRuntime, LaunchModeAsksTheBackendForTheSessionCapability) {
  if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
  // The device belongs to "bob" while "alice" is signed in. The single capability request counted
  // below shows that the mismatch is found after asking the backend.
  DeviceWorld world(fake_, "bob");
  trust_device(world);
  sign_in("alice");
  auto_start(true);
  EXPECT_EQ(start(), "started");
  EXPECT_EQ(game::game_status(runtime()).message, game_session::kOtherAccount);
  EXPECT_EQ(world.capabilities().size(), 1u);
}

// Through the command driver: a device sign-in, then the full pass and the status.
TEST_F(GameRuntime, DriverSignsInThenPrepares) {
  if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
  DeviceWorld world(fake_, "alice");
  trust_device(world);

  DriverOptions options;
  // The driver is a separate process; giving it the fixture's home lets the test read the
  // installed files under root_ afterwards.
  options.home = home_.path();
  DriverSession session(options);
  // Sent before the sign-in on purpose, to get the refusal. Each answer is awaited before the next
  // command, because the second prepare needs the account that the restore brings back.
  session.send(json::Value{{"id", 1}, {"cmd", "game_prepare"}});
  ASSERT_TRUE(session.wait_answers(1));
  session.send(json::Value{{"id", 2}, {"cmd", "device_request"}, {"args", {{"operation", "restore"}}}});
  ASSERT_TRUE(session.wait_answers(2));
  session.send(json::Value{{"id", 3}, {"cmd", "game_prepare"}});
  ASSERT_TRUE(session.wait_answers(3));
  session.send(json::Value{{"id", 4}, {"cmd", "game_status"}});
  DriverRun run = session.finish();
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 4u) << run.stdout_text;
  EXPECT_EQ(json::dump(answers[0]), R"({"id":1,"err":"Сначала войдите в аккаунт Launcher"})");
  EXPECT_EQ(answers[1]["ok"]["status"], 200) << run.stdout_text;
  EXPECT_EQ(answers[2]["ok"]["phase"], "READY") << run.stdout_text;
  EXPECT_EQ(answers[2]["ok"]["completedFiles"], answers[2]["ok"]["totalFiles"]);
  EXPECT_EQ(json::dump(answers[3]),
            R"({"id":4,"ok":{"state":"STOPPED","pid":null,"message":"Готово к запуску","logPath":null}})");
  EXPECT_EQ(read_file(root_ / "libraries/lib1.jar"), "lib1");
}

}  // namespace
