// Whole launches: a signed release with the fake Java served over loopback, the real
// quick update pass, the launch manifest and Java checks, the argument file, the game
// process with its three threads, and what the exit leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "game/launch.hpp"
#include "game/threads.hpp"
#include "game_session.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/backend/objects.hpp"
#include "support/game_release.hpp"
#include "support/json.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "telemetry.hpp"
#include "update/pass.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = support::json;
using testing_support::read_file;
using testing_support::write_file;

// Drives game::spawn from a published release to the end of the process, with a fake Java that
// follows a JSON plan and records what it was given. The update pass is the real one, fed by the
// fake backend, while the lock, the keeper and the clock are replaced through seams(). A test
// writes its plan first, since the child finds it through the environment, then calls spawn() and
// usually finishes with ended(). The runtime status is shared with the game's own threads, so
// tests poll it and use a "go" file to keep the game alive while they look.
const std::string kManifestRoute = "/" + std::string(testing_support::kReleaseChannelPath);
// A fixed clock makes the names of the log and the argument file predictable. It also means that
// successive launches in one test use the same two names.
constexpr std::uint64_t kTime = 1765000000123;

class GameLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // The launcher derives its folder from HOME, so this has to be the same path. The space in it
    // is useful: it shows whether paths survive the argument file as single arguments.
    root_ = home_.path() / "Library/Application Support/Brantover";
    // These are set in the test process so that a launch which simply passed on its environment
    // would be caught: the first test checks that the game sees none of them.
    for (const char* name : {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "CLASSPATH"})
      ::setenv(name, "-javaagent:/tmp/agent.jar", 1);
    objects_.serve(fake_);
    // The route reads manifest_ when a request comes in, on a server thread, so a later publish()
    // takes effect without a new route. That is also why the lock is needed.
    fake_.route("GET", kManifestRoute, [this](const testing_support::RecordedRequest&, const std::smatch&) {
      std::lock_guard lock(mu_);
      return testing_support::Reply::json(200, manifest_);
    });
    port_ = fake_.listen_http("backend");
    ASSERT_GT(port_, 0);
    // Has to follow listen_http(), because the release contains object URLs with the port in them.
    publish(testing_support::launch_manifest());
    runtime_.account = "Steve_01";
  }

  void publish(const json::Value& launch) {
    ++sequence_;  // each release a new one, so the pass never sees a changed immutable release
    release_ = testing_support::make_release("http://127.0.0.1:" + std::to_string(port_),
                                             testing_support::game_files(launch), "alpha-" + std::to_string(sequence_),
                                             sequence_);
    // The release is built before the lock is taken, so it is held just for the swap and for
    // adding objects. Objects of earlier releases are not removed from the store.
    std::lock_guard lock(mu_);
    manifest_ = release_.envelope_bytes();
    for (const auto& [sha, bytes] : release_.objects) objects_.add(bytes);
  }

  // The plan the fake Java follows; it records what it was given in record.json.
  void plan(const std::string& steps, const std::string& extra = "") {
    // The plan is put together as text, so steps must already be valid JSON and extra must bring
    // its own trailing comma, as in "version":"17.0.15", with the comma included.
    write_file(home_ / "plan.json", "{" + extra + "\"record\":\"" + record_path().string() + "\",\"steps\":" + steps + "}");
    ::setenv("BRANTOVER_FAKE_JAVA_PLAN", (home_ / "plan.json").c_str(), 1);
  }
  fs::path record_path() const { return home_ / "record.json"; }
  // The fake writes its record (in one rename) as soon as it runs.
  json::Value record() const {
    // A record left by an earlier launch would end this wait at once, because nothing here removes
    // the file. The tests that call it launch a single game.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(record_path()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return json::parse(read_file(record_path())).value();
  }

  game::LaunchSeams seams() {
    game::LaunchSeams s;
    s.pass = [this](const fs::path& root, update::SharedProgress& progress)
        -> std::expected<update::cache::Proof, std::string> {
      auto proof = update::prepare(root, release_.settings(), progress, false);
      // Runs after the files have been checked but before the launch uses them, which lets a test
      // change a file or sign the account out in exactly that gap.
      if (after_pass_) after_pass_();
      return proof;
    };
    s.lock = [](const fs::path& root) -> std::expected<support::Fd, std::string> {
      // The descriptor is closed on exec, so Java does not inherit it and cannot keep the lock by
      // accident. With LOCK_NB a second launch is told that the lock is busy instead of waiting
      // for the first game to end.
      int fd = ::open((root / "game.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return std::unexpected(std::string(game::kCannotLock));
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::unexpected(std::string(game::kLockBusy));
      }
      return support::Fd(fd);
    };
    s.retain = [this](int, std::uint32_t pid) -> std::expected<void, std::string> {
      // Noting the pid lets a test compare it with the status, or look for the process after a
      // failed start. Being non-zero, it also tells that the game process already exists.
      keeper_pid_ = pid;
      if (keeper_error_.empty()) return {};
      return std::unexpected(keeper_error_);
    };
    s.clock = [] { return kTime; };
    return s;
  }

  std::expected<game::GameStatus, std::string> spawn(std::optional<game::SignIn> sign_in = std::nullopt) {
    return game::spawn(runtime_, "Steve_01", std::move(sign_in), seams());
  }

  // Polls the status until the game has ended, then until the lock is free.
  game::GameStatus ended() {
    // One deadline covers both waits. The status changes before the lock is released, so returning
    // after the first wait could let the next spawn() in a loop fail with a busy lock.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    game::GameStatus s;
    while ((s = game::game_status(runtime_)).state == game::Phase::RUNNING &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_NE(s.state, game::Phase::RUNNING);
    while (!lock_free() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(lock_free());
    return s;
  }

  bool lock_free() const {
    // flock belongs to the open file description, so a separate open conflicts with the launch
    // even within this process. Without O_CREAT, a missing file stays missing and counts as free.
    // Closing the descriptor gives back a lock that the attempt obtained.
    int fd = ::open((root_ / "game.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  fs::path argfile() const { return root_ / "logs" / ("launch-" + std::to_string(kTime) + ".args"); }
  fs::path log() const { return root_ / "logs" / ("game-" + std::to_string(kTime) + ".log"); }

  // Declared first and so destroyed last: the folder outlives the server, the object store and the
  // runtime that use it.
  testing_support::TempDir home_;
  fs::path root_;
  testing_support::FakeBackend fake_;
  testing_support::ObjectStore objects_;
  int port_ = 0;
  std::uint64_t sequence_ = 0;
  std::mutex mu_;
  std::string manifest_;
  testing_support::Release release_;
  game::GameRuntime runtime_;
  std::function<void()> after_pass_;
  std::uint32_t keeper_pid_ = 0;
  std::string keeper_error_;
};

TEST_F(GameLaunch, StartsJavaWithTheArgumentFileInTheGameFolder) {
  // The game waits for the file, so the checks for RUNNING, the pid and the busy lock cannot race
  // with its exit.
  plan(R"([{"waitFile":")" + (home_ / "go").string() + R"("}])");
  auto status = spawn(game::SignIn{"play.brantover.test", 25565, {}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, game::Phase::RUNNING);
  EXPECT_EQ(status->message, "Minecraft запущен");
  EXPECT_EQ(status->pid, keeper_pid_);
  EXPECT_EQ(status->logPath, log().string());
  EXPECT_EQ(game::to_json(game::game_status(runtime_)), game::to_json(*status));
  EXPECT_FALSE(lock_free());

  auto r = record();
  EXPECT_EQ(r["argv"][1], "@" + argfile().string());
  EXPECT_EQ(r["cwd"], (root_ / "instances/alpha").string());
  // Just the three standard streams: neither the lock, the log nor the sockets of this process may
  // leak into the game, where they would stay open as long as it runs.
  EXPECT_EQ(r["fds"], json::parse("[0,1,2]").value());
  for (const auto& e : r["env"]) {
    const std::string entry = e.get<std::string>();
    for (const char* name : {"JAVA_TOOL_OPTIONS=", "JDK_JAVA_OPTIONS=", "_JAVA_OPTIONS=", "CLASSPATH="})
      EXPECT_FALSE(entry.starts_with(name)) << entry;
  }
  const std::string lib = root_.string() + "/libraries/";
  // The sign-in's host and port appear as the two tls properties. The library, native and game
  // folders all contain a space and must still arrive as one argument each, so this also checks
  // the quoting in the argument file.
  const std::vector<std::string> args{"-Xms1G",
                                      "-Xmx4G",
                                      "-XstartOnFirstThread",
                                      "-Dbrantover.game.tlsHost=play.brantover.test",
                                      "-Dbrantover.game.tlsPort=25565",
                                      "-Djava.library.path=" + root_.string() + "/natives/neoforge-21.1.251",
                                      "-cp",
                                      lib + "cpw/bootstraplauncher.jar:" + lib + "net/neoforge/loader.jar",
                                      "-Dlog4j.configurationFile=" + root_.string() + "/instances/alpha/log4j2.xml",
                                      "cpw.mods.bootstraplauncher.BootstrapLauncher",
                                      "--username",
                                      "Steve_01",
                                      "--uuid",
                                      "e4270dab-5764-390b-8cc6-0cf94d9aeee9",
                                      "--gameDir",
                                      root_.string() + "/instances/alpha",
                                      "--width",
                                      "1280",
                                      "--height",
                                      "720"};
  EXPECT_EQ(r["args"].get<std::vector<std::string>>(), args);
  EXPECT_TRUE(fs::is_directory(root_ / "natives/neoforge-21.1.251"));
  write_file(home_ / "go", "");
  EXPECT_EQ(ended().state, game::Phase::STOPPED);
}

// A non-zero exit code and a signal both count as failure, and the message says which it was; exit
// code 0 is a normal stop. The pid is cleared, while the log path stays so that the user can still
// be pointed to the log.
TEST_F(GameLaunch, TheEndOfTheGameSetsTheStatusRemovesTheArgumentFileAndFreesTheLock) {
  struct Case {
    const char* steps;
    game::Phase state;
    const char* message;
  } cases[] = {
      {R"([{"exit":1}])", game::Phase::FAILED, "Minecraft завершился с ошибкой (exit status: 1). См. game log."},
      {R"([{"signal":9}])", game::Phase::FAILED, "Minecraft завершился с ошибкой (signal: 9 (SIGKILL)). См. game log."},
      {R"([{"exit":0}])", game::Phase::STOPPED, "Minecraft остановлен"},
  };
  for (const auto& c : cases) {
    plan(c.steps);
    auto status = spawn();
    ASSERT_TRUE(status) << status.error();
    auto end = ended();
    EXPECT_EQ(end.state, c.state) << c.steps;
    EXPECT_EQ(end.message, c.message);
    EXPECT_FALSE(end.pid);
    EXPECT_EQ(end.logPath, log().string());
    // ended() returns once the lock is free, so this also requires the argument file to be removed
    // before the lock is released. The other order would let a new launch write its file while the
    // old one is being cleaned up.
    EXPECT_FALSE(fs::exists(argfile()));
    EXPECT_TRUE(fs::exists(log()));
  }
}

TEST_F(GameLaunch, OutputGoesToTheLogAndSignInRequestsOnlyToTheHook) {
  // A request whose line is longer than a piece: the tag in the first, the rest after.
  const std::string long_request = "BRANTOVER_AUTH_V1 {\"pad\":\"" + std::string(20000, 'p') + "\"}";
  // The tag counts anywhere in a line, but only with the space after it, so the {no space} line is
  // ordinary output. The 20000 x's exceed one piece and must reach the log without an added break.
  // The hex step writes bytes that are not valid UTF-8, which must pass through unchanged.
  plan(R"([{"out":"[main/INFO]: hello"},
           {"auth":"{\"n\":1}"},
           {"read":true},
           {"out":"[main/INFO]: in the middle BRANTOVER_AUTH_V1 {\"n\":2}"},
           {"out":"BRANTOVER_AUTH_V1{no space}"},
           {"repeat":20000,"char":"x"},
           {"repeat":16380,"char":"a","then":"BRANTOVER_AUTH_V1 {\"cut\":1}"},
           {"hex":"fffe41c30a"},
           {"repeat":10,"char":"c","then":)" + json::dump(json::Value(long_request)) + R"(},
           {"err":"an error line"},
           {"waitFile":")" + (home_ / "go").string() + R"("},
           {"exit":0}])");
  std::mutex mu;
  std::vector<std::string> requests;
  auto reader_done = std::make_shared<std::promise<void>>();
  auto reader_ended = reader_done->get_future();
  // A shared_ptr calls its deleter when the last copy goes, even for a null pointer. The hook
  // captures a copy, so the future becomes ready when the game's reader has dropped the hook.
  std::shared_ptr<void> reader_alive(nullptr, [reader_done](void*) { reader_done->set_value(); });
  game::SignIn sign_in{"play.brantover.test", 25565,
                       [&, reader_alive](std::string_view line, int in) -> std::expected<void, std::string> {
                         std::lock_guard lock(mu);
                         requests.emplace_back(line);
                         // Only the first request is answered; the later ones are refused. The
                         // game therefore receives exactly one line on its standard input, which
                         // the read step takes and the record shows under "answers".
                         if (requests.size() > 1) return std::unexpected(std::string("Неверный игровой сервер или запрос входа"));
                         const std::string answer = "{\"secret\":\"s\"}\n";
                         EXPECT_EQ(::write(in, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
                         return {};
                       }};
  auto status = spawn(std::move(sign_in));
  // The local copy has to go as well, or the deleter would not run while the test waits for it
  // below.
  reader_alive.reset();
  ASSERT_TRUE(status) << status.error();

  // The failed second request shows in the message while the game keeps running.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The refusal reaches the status from the reader thread at some later moment, so the test polls.
  // The plan holds the game on the "go" file, which is why it is still RUNNING when the text
  // appears.
  while (game::game_status(runtime_).message == "Minecraft запущен" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  auto running = game::game_status(runtime_);
  EXPECT_EQ(running.state, game::Phase::RUNNING);
  EXPECT_EQ(running.message, "Неверный игровой сервер или запрос входа");
  write_file(home_ / "go", "");
  EXPECT_EQ(ended().state, game::Phase::STOPPED);
  // After this the hook cannot be called again, so requests can be read without the mutex.
  reader_ended.wait();

  // A tag cut by the piece limit is found with the end of the piece before it.
  EXPECT_EQ(requests, (std::vector<std::string>{"BRANTOVER_AUTH_V1 {\"n\":1}\n",
                                                "[main/INFO]: in the middle BRANTOVER_AUTH_V1 {\"n\":2}\n",
                                                std::string(13, 'a') + "BRANTOVER_AUTH_V1 {\"cut\":1}\n",
                                                "cccccccccc" + long_request.substr(0, 16384 - 10)}));
  EXPECT_EQ(record()["answers"], json::parse(R"(["{\"secret\":\"s\"}"])").value());
  std::string logged = read_file(log());
  const std::string err_line = "an error line\n";
  // The error stream is read by another thread, so its line may land anywhere between the pieces
  // of normal output. It is taken out first and the rest compared exactly.
  auto at = logged.find(err_line);
  ASSERT_NE(at, std::string::npos);
  logged.erase(at, err_line.size());
  // The 16380 a's and "BRAN" fill one piece of 16384 bytes and are logged before the tag is
  // recognised. The rest of that line goes to the hook, with the last 17 bytes repeated in front:
  // 13 a's and "BRAN", one byte less than the tag with its space. Nothing after "BRAN" is logged,
  // not even the line end. The overlong request appears nowhere in the log, although the hook gets
  // just its first piece.
  EXPECT_EQ(logged, "[main/INFO]: hello\nBRANTOVER_AUTH_V1{no space}\n" + std::string(20000, 'x') + "\n" +
                        std::string(16380, 'a') + "BRAN" + "\xff\xfe" "A\xc3\n");
}

// A sign-in hook that asks the fake backend for a session, as the real answer does;
// `ended` is fulfilled once the game's output reader has let the hook go, which it does
// only after it has dealt with the last answer.
game::SignIn backend_sign_in(const support::url::Url& base, std::future<void>& ended) {
  auto done = std::make_shared<std::promise<void>>();
  ended = done->get_future();
  // The local copy dies when the function returns, so the ones inside the hook alone decide when
  // the future becomes ready. The base URL is captured by value because the hook runs later on the
  // reader thread.
  std::shared_ptr<void> reader_alive(nullptr, [done](void*) { done->set_value(); });
  return game::SignIn{"play.brantover.test", 25565,
                      [base, reader_alive](std::string_view, int) -> std::expected<void, std::string> {
                        auto reply = game_session::post(base, game_session::kSessionsPath, "bearer", std::nullopt);
                        // The backend's refusal is handed back as the hook's error, which is the
                        // text that would normally become the status message. The test below needs
                        // such a text in order to show that it is ignored.
                        if (!reply) return std::unexpected(reply.error());
                        return {};
                      }};
}

TEST_F(GameLaunch, ASignInAnsweredAfterItsGameEndedLeavesTheStatusAlone) {
  const auto base = support::url::parse("http://127.0.0.1:" + std::to_string(port_) + "/").value();
  // Each call prepares a new refusal with its own hold, so the second block does not inherit the
  // one already released in the first.
  auto refuse_held = [&] {
    auto reply = testing_support::Reply::status_only(403);
    reply.hold = std::make_shared<testing_support::Hold>();
    fake_.reply("POST", "/api/game-sessions", reply);
    return reply.hold;
  };

  // The game ends while the backend holds its request; the refusal comes after.
  {
    auto hold = refuse_held();
    std::future<void> reader;
    plan(R"([{"auth":"{}"},{"exit":0}])");
    ASSERT_TRUE(spawn(backend_sign_in(base, reader)));
    ASSERT_TRUE(hold->wait_held(1, 60s));
    // The game can end, and its lock become free, while the reader still waits for the backend:
    // neither may depend on the pending answer.
    const auto end = ended();
    EXPECT_EQ(end.message, game::kGameStopped);
    hold->release();
    reader.wait();
    // The whole status is compared, not just the message, so a late refusal that touched the
    // state, the pid or the log path would show as well.
    EXPECT_EQ(json::dump(game::to_json(game::game_status(runtime_))), json::dump(game::to_json(end)));
  }

  // Another game has started by the time the refusal for the last one's request comes.
  {
    auto hold = refuse_held();
    std::future<void> reader;
    plan(R"([{"auth":"{}"},{"exit":0}])");
    ASSERT_TRUE(spawn(backend_sign_in(base, reader)));
    ASSERT_TRUE(hold->wait_held(1, 60s));
    EXPECT_EQ(ended().state, game::Phase::STOPPED);
    plan(R"([{"waitFile":")" + (home_ / "go").string() + R"("},{"exit":0}])");
    // The old reader is still waiting for its answer while this game starts in the same runtime.
    // Its refusal must be recognised as belonging to the previous game, even though the status is
    // RUNNING again.
    auto next = spawn();
    ASSERT_TRUE(next) << next.error();
    hold->release();
    reader.wait();
    auto now = game::game_status(runtime_);
    EXPECT_EQ(now.state, game::Phase::RUNNING);
    EXPECT_EQ(now.pid, next->pid);
    EXPECT_EQ(now.message, game::kGameRunning);
    write_file(home_ / "go", "");
    EXPECT_EQ(ended().state, game::Phase::STOPPED);
  }
}

// The game may ask to sign in before the start has stored its RUNNING status: the reader
// answers only after that store, so the refusal's text is not overwritten by it.
TEST_F(GameLaunch, ARefusalTheGameAsksForAtOnceOutlastsTheRunningStatus) {
  const std::string refused = "Неверный игровой сервер или запрос входа";
  plan(R"([{"auth":"{\"n\":1}"},{"waitFile":")" + (home_ / "go").string() + R"("},{"exit":0}])");
  std::mutex mu;
  std::vector<game::GameStatus> seen;  // the status each time the hook is asked
  game::SignIn sign_in{"play.brantover.test", 25565,
                       [&](std::string_view, int) -> std::expected<void, std::string> {
                         // Taking the status from inside the hook shows what had been stored when
                         // the reader asked. Both the RUNNING state and the pid must already be
                         // there.
                         auto now = game::game_status(runtime_);
                         std::lock_guard lock(mu);
                         seen.push_back(now);
                         return std::unexpected(refused);
                       }};
  // The start's PROCESS_START event (its first once the game runs) holds the store back
  // until the reader has written its text; a reader that waits for the store leaves it
  // after a second.
  bool held = false;
  telemetry::Clock clock;
  clock.steady = [&] {
    // A non-zero pid means that the keeper has been called, so the process exists, and the flag
    // limits the delay to one reading of the clock. When the reader waits as it must, the refusal
    // cannot appear during the delay, and the loop runs for its full second. A reader that did not
    // wait would write its text here and then have it overwritten.
    if (keeper_pid_ != 0 && !held) {
      held = true;
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (game::game_status(runtime_).message != refused && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::steady_clock::now();
  };
  runtime_.attempt = std::make_shared<telemetry::Attempt>(
      telemetry::Attempt{"attempt-early-refusal", "device-1", std::chrono::steady_clock::now(), clock});

  auto status = spawn(sign_in);
  ASSERT_TRUE(status) << status.error();
  // If the clock had not been read after the keeper's call, the store would not have been delayed
  // and the checks below would prove nothing about the order.
  ASSERT_TRUE(held);
  testing_support::eventually([&] { return game::game_status(runtime_).message == refused; });
  auto running = game::game_status(runtime_);
  EXPECT_EQ(running.state, game::Phase::RUNNING);
  EXPECT_EQ(running.message, refused);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, game::Phase::RUNNING);
    EXPECT_EQ(seen[0].pid, status->pid);
  }
  write_file(home_ / "go", "");
  EXPECT_EQ(ended().state, game::Phase::STOPPED);
  // The attempt keeps a clock that refers to local variables of this test, while runtime_ belongs
  // to the fixture and outlives them.
  runtime_.attempt.reset();
}

TEST_F(GameLaunch, RefusalsStartNothing) {
  // The sign-out case has to stay last. The log has a fixed name and is not deleted between cases,
  // so once that case has created it, the check for its absence would fail in any case placed
  // after it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"java 17", [&] { plan("[]", R"("version":"17.0.15",)"); }, "Требуется Java 21"},
      {"java agent",
       [&] {
         auto m = testing_support::launch_manifest();
         m["jvm"].push_back("-javaagent:${library_directory}/agent.jar");
         publish(m);
       },
       "Unsupported/local third-party launch metadata"},
      {"library rewritten after the pass",
       [&] {
         after_pass_ = [&] {
           const fs::path lib = root_ / "libraries/net/neoforge/loader.jar";
           // The same bytes are written back, so the content and its digest do not change. The
           // launch must still refuse, which means it notices the rewrite itself and not just a
           // different content.
           write_file(lib, read_file(lib));
         };
       },
       "Файл изменился после проверки: libraries/net/neoforge/loader.jar"},
      {"incompatible manifest",
       [&] {
         auto m = testing_support::launch_manifest();
         m["minecraftVersion"] = "1.21";
         publish(m);
       },
       "Несовместимый local manifest"},
      {"signed out before the start",
       [&] {
         after_pass_ = [&] {
           // The account is shared with the launch, so it is cleared under its own mutex. The pass
           // has already succeeded by then, and only a later account check can stop the start.
           std::lock_guard lock(runtime_.account_mu);
           runtime_.account.reset();
         };
       },
       "Аккаунт отключён; запуск отменён"},
  };
  for (const auto& c : cases) {
    // Each case begins from a setup that would launch normally, and arrange() then spoils one
    // thing. The order matters: a reset after arrange() would undo the fault.
    plan("[]");
    publish(testing_support::launch_manifest());
    after_pass_ = nullptr;
    runtime_.account = "Steve_01";
    c.arrange();
    auto status = spawn(game::SignIn{"play.brantover.test", 25565, {}});
    EXPECT_EQ(status ? "<started>" : status.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(record_path())) << c.name;
    // The game log comes before the last account check.
    EXPECT_EQ(fs::exists(log()), c.error == game::kSignedOut) << c.name;
    // A refused start must give the lock back itself, since no game exists whose end could release
    // it. There is no polling here: the lock has to be free when spawn() returns.
    EXPECT_TRUE(lock_free()) << c.name;
  }
}

TEST_F(GameLaunch, AKeeperThatCannotStartStopsTheGame) {
  // The awaited file does not appear, so the game would not exit by itself. If the process is gone
  // afterwards, the failed start has ended it.
  plan(R"([{"waitFile":"/nonexistent/never"}])");
  keeper_error_ = "Не удалось сохранить блокировку игры";
  auto status = spawn();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), keeper_error_);
  // Passing pid 0 to kill() would address the test's own process group, so the check below has a
  // meaning only for a real pid. Signal 0 delivers nothing and merely looks for the process; an
  // unreaped child would still be found.
  ASSERT_NE(keeper_pid_, 0u);
  EXPECT_EQ(::kill(static_cast<pid_t>(keeper_pid_), 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(lock_free());
  EXPECT_TRUE(fs::exists(argfile()));  // only a game that ran removes it
}

}  // namespace
