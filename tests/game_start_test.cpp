// The game start end to end through build/brantover-commands: a device sign-in on the
// fake backend, game_start, the fake Java from a signed release as the game, its end
// as the status shows it, and the lock kept by the real keeper until then.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "credential_store.hpp"
#include "support/backend/device_world.hpp"
#include "support/backend/objects.hpp"
#include "support/driver.hpp"
#include "support/game_release.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/uuid.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = support::json;
using namespace testing_support;

// Drives whole launches: a session sends JSON commands one at a time, and a fake Java from a
// release served by the fake backend acts out a plan file as the game. Each test writes a plan,
// restores the device sign-in, sends game_start and waits for a game-job event. It then compares
// the status, the files under the home directory and the backend's log with what the plan should
// have caused. A file named in the plan works as a gate: the fake game waits until the test writes
// it, so a running game can be examined.
const std::string kOrigin = "http://127.0.0.1:" + std::to_string(BRANTOVER_TEST_API_PORT);
const std::string kEndpoint = kOrigin + "/";

// Sets up a home directory, a backend serving a release, and a trusted device for each test. One
// test must use one DriverSession, because the command counter is shared by the fixture.
class GameStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    root_ = home_ / "Library/Application Support/Brantover";
    objects_.serve(fake_);
    Release release = make_release(kOrigin, game_files());
    // The release and its objects are registered before the listener opens, so no request can
    // arrive ahead of them.
    fake_.reply("GET", "/" + std::string(kReleaseChannelPath), Reply::json(200, release.envelope_bytes()));
    for (const auto& [sha, bytes] : release.objects) objects_.add(bytes);
    fake_.listen_http("backend", "127.0.0.1", BRANTOVER_TEST_API_PORT);
    world_ = std::make_unique<DeviceWorld>(fake_, "alice");
    auto d = world_->add_trusted();
    credential_store::StoredDevice record{d.id, d.credential, kEndpoint, false};
    keyring_plant(credential_store::service(), credential_store::target(kEndpoint),
                  *credential_store::serialize(record));
  }

  // The fake Java's plan; the driver (and so the game) gets the option variables the
  // launch must keep from the game.
  DriverOptions options(const std::string& plan) {
    // The path in the environment stays the same, so a test can overwrite this file between starts
    // and give the next game another plan without a new driver.
    write_file(home_ / "plan.json", plan);
    DriverOptions o;
    o.home = home_.path();
    o.env = {{"BRANTOVER_FAKE_JAVA_PLAN", (home_ / "plan.json").string()},
             {"JAVA_TOOL_OPTIONS", "-javaagent:/tmp/agent.jar"},
             {"JDK_JAVA_OPTIONS", "-Dx=1"},
             {"_JAVA_OPTIONS", "-Dy=1"},
             {"CLASSPATH", "/tmp"}};
    return o;
  }

  // One request after another; each answer waited for.
  json::Value ask(DriverSession& s, const std::string& cmd, json::Value args = json::Value::object()) {
    // Ids count up from 1 and one answer is expected for each, so waiting for as many answers as
    // the current id makes the last answer the one to this command. A second session in the same
    // test would wait for answers it can never have. If the wait fails, the test is marked failed
    // and a null value comes back.
    s.send(json::Value{{"id", ++id_}, {"cmd", cmd}, {"args", args}});
    auto run = s.wait_for([this](const DriverRun& r) { return r.answers().size() >= static_cast<std::size_t>(id_); });
    EXPECT_TRUE(run);
    return run ? run->answers().back() : json::Value();
  }
  // game_status until the game is no longer running (or a minute has passed).
  json::Value ended(DriverSession& s) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    json::Value status;
    // Asks at least once, and the round trip of each command paces the loop. At the deadline the
    // last status is returned even if it is still RUNNING, so the caller's comparison fails.
    do status = ask(s, "game_status")["ok"];
    while (status["state"] == "RUNNING" && std::chrono::steady_clock::now() < deadline);
    return status;
  }
  // Opens without O_CREAT, so a lock file that doesn't exist counts as free. The lock attempt
  // doesn't block, and closing the descriptor gives up a lock it has just taken.
  bool lock_free() const {
    int fd = ::open((root_ / "game.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  // The lock goes once the exit watcher and the keeper have let go.
  bool lock_freed() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lock_free() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Probes once more, so a lock freed right at the deadline still counts.
    return lock_free();
  }
  // A missing log directory gives an empty list, which lets a test that expects no launch call
  // this too.
  std::vector<fs::path> logs(const std::string& ext) const {
    std::vector<fs::path> out;
    if (fs::exists(root_ / "logs"))
      for (const auto& e : fs::directory_iterator(root_ / "logs"))
        if (e.path().extension() == ext) out.push_back(e.path());
    return out;
  }

  // The outbox's events as TYPE/CODE (PROCESS_EXIT with its value), oldest first.
  std::vector<std::string> outbox_types() const {
    // Directory order is unspecified, so each event is kept with its time and sorted afterwards.
    // Events of the same millisecond stay in directory order, so their order means nothing.
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (const auto& e : fs::directory_iterator(root_ / ".telemetry-outbox")) {
      auto v = json::parse(read_file(e.path())).value()["event"];
      std::string t = v["type"].get<std::string>() + "/" + v["code"].get<std::string>();
      if (v["type"] == "PROCESS_EXIT") t += "/" + std::to_string(v["value"].get<std::int64_t>());
      all.emplace_back(v["occurredAtMs"].get<std::uint64_t>(), t);
    }
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [at, t] : all) out.push_back(t);
    return out;
  }
  // Takes whichever LAUNCH_CLICK the directory yields last, so the result is definite only while
  // there has been a single click. It is empty if there was none.
  std::string attempt_of_click() const {
    std::string id;
    for (const auto& e : fs::directory_iterator(root_ / ".telemetry-outbox")) {
      auto v = json::parse(read_file(e.path())).value()["event"];
      if (v["type"] == "LAUNCH_CLICK") id = v["attemptId"];
    }
    return id;
  }

  TempDir home_;
  fs::path root_;
  FakeBackend fake_;
  ObjectStore objects_;
  // Must be destroyed before the backend it was built on, which its place after fake_ ensures.
  std::unique_ptr<DeviceWorld> world_;
  int id_ = 0;
};

// Joins raw JSON: steps must be a complete array, and extra must end with a comma, as in
// "version":"17.0.15", with the comma included. The path is not escaped, so it must hold no quote
// or backslash.
std::string plan(const fs::path& record, const std::string& steps, const std::string& extra = "") {
  return "{" + extra + "\"record\":\"" + record.string() + "\",\"steps\":" + steps + "}";
}

TEST_F(GameStart, StartsTheFakeGameAndShowsEachEnd) {
  const fs::path record = home_ / "record.json";
  // The empty plan is only a start; each case writes its own before game_start.
  DriverSession s(options("{}"));
  ASSERT_EQ(ask(s, "device_request", {{"operation", "restore"}})["ok"]["status"], 200);

  struct Case {
    const char* end;
    const char* state;
    const char* message;
  } cases[] = {
      {R"({"exit":1})", "FAILED", "Minecraft завершился с ошибкой (exit status: 1). См. game log."},
      {R"({"signal":9})", "FAILED", "Minecraft завершился с ошибкой (signal: 9 (SIGKILL)). См. game log."},
      {R"({"exit":0})", "STOPPED", "Minecraft остановлен"},
  };
  std::size_t jobs = 0;
  for (const auto& c : cases) {
    // A new gate file for each case, since the one from the case before already exists and would
    // let the game end at once.
    const fs::path go = home_ / ("go-" + std::to_string(jobs));
    fs::remove(record);
    write_file(home_ / "plan.json", plan(record, "[{\"waitFile\":\"" + go.string() + "\"}," + c.end + "]"));
    // The command answers at once with no pid or log; whether the launch worked comes later as a
    // game-job event.
    EXPECT_EQ(json::dump(ask(s, "game_start")["ok"]),
              R"({"state":"STARTING","pid":null,"message":"Подготовка Minecraft","logPath":null})");
    ++jobs;
    auto run = s.wait_for([&](const DriverRun& r) { return r.events("game-job").size() == jobs; });
    ASSERT_TRUE(run);
    const json::Value job = run->events("game-job").back()["payload"];
    ASSERT_EQ(job["state"], "RUNNING") << json::dump(job);
    EXPECT_EQ(job["message"], "Minecraft запущен");
    EXPECT_TRUE(job["pid"].is_number_unsigned());
    const std::string log = job["logPath"].get<std::string>();
    // Cuts the number out of the log's name; the 9 is the length of "game-" plus ".log". For
    // "/l/game-1700.log", 16 characters with "game-" at 3, it takes 16 - 3 - 9 = 4 characters from
    // 8, "1700". The argument file must carry the same number.
    const std::string ms = log.substr(log.rfind("game-") + 5, log.size() - log.rfind("game-") - 9);
    EXPECT_EQ(log, (root_ / "logs" / ("game-" + ms + ".log")).string());
    const fs::path argfile = root_ / "logs" / ("launch-" + ms + ".args");

    // Only the first start is examined in detail, because attempt_of_click needs a single click in
    // the outbox.
    if (jobs == 1) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      auto r = json::parse(read_file(record)).value();
      EXPECT_EQ(r["argv"].size(), 2u);
      // Java gets one argument, the file that holds all the others; the record's args are those
      // read from it.
      EXPECT_EQ(r["argv"][1], "@" + argfile.string());
      EXPECT_EQ(r["cwd"], (root_ / "instances/alpha").string());
      // Only standard input, output and error are open in the game, so descriptors such as the one
      // for the lock must not be inherited.
      EXPECT_EQ(r["fds"], json::parse("[0,1,2]").value());
      auto args = r["args"].get<std::vector<std::string>>();
      ASSERT_GE(args.size(), 10u);
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
                (std::vector<std::string>{"-Xms1G", "-Xmx4G", "-XstartOnFirstThread",
                                          "-Dbrnt.launchAttempt=" + attempt_of_click(),
                                          "-Dbrantover.game.tlsHost=api.brantover.test",
                                          "-Dbrantover.game.tlsPort=25565"}));
      EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
                (std::vector<std::string>{"--width", "1280", "--height", "720"}));
      EXPECT_NE(std::find(args.begin(), args.end(), "--username"), args.end());
      // The game is started under the join name from the capability, not the account name "alice".
      EXPECT_EQ(*(std::find(args.begin(), args.end(), "--username") + 1), world_->join_name());
      for (const auto& e : r["env"])
        for (const char* name : {"JAVA_TOOL_OPTIONS=", "JDK_JAVA_OPTIONS=", "_JAVA_OPTIONS=", "CLASSPATH="})
          EXPECT_FALSE(e.get<std::string>().starts_with(name)) << e;
    }
    // Checked while the game still waits at its gate; writing the file below lets it end.
    EXPECT_FALSE(lock_free());

    write_file(go, "");
    auto end = ended(s);
    EXPECT_EQ(end["state"], c.state);
    EXPECT_EQ(end["message"], c.message);
    EXPECT_TRUE(end["pid"].is_null());
    EXPECT_EQ(end["logPath"], log);
    // The argument file goes with the game, while the log stays for the player to read.
    EXPECT_FALSE(fs::exists(argfile));
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(lock_freed());
    // The attempt's trail ends with the process end (the watcher writes it first).
    EXPECT_EQ(outbox_types().back().substr(0, 13), "PROCESS_EXIT/") << c.end;
  }
  auto types = outbox_types();
  // A game killed by a signal has no exit code, so its event is UNKNOWN with the value 0, while
  // exit code 1 is ABNORMAL with the value 1.
  for (const char* t : {"LAUNCH_CLICK/OK", "AUTH_READY/OK", "UPDATE_READY/OK", "PROCESS_START/OK",
                        "PROCESS_EXIT/ABNORMAL/1", "PROCESS_EXIT/UNKNOWN/0", "PROCESS_EXIT/OK/0"})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
}

TEST_F(GameStart, SignInRequestsAreAnsweredOnTheGamesInput) {
  const fs::path record = home_ / "record.json", go = home_ / "go";
  auto challenge = [](const std::string& nonce) {
    return json::dump(json::Value{{"serverId", "brantover-alpha"}, {"bootId", support::uuid::v4()},
                                  {"connectionId", support::uuid::v4()}, {"nonce", nonce}});
  };
  // The two requests differ in nonce length: 42 characters are refused, 43 accepted.
  const std::string refused = challenge(std::string(42, 'n')), good = challenge(std::string(43, 'n'));
  auto out = [](const std::string& text) { return json::dump(json::Value{{"out", text}}); };
  // The fake prints the refused request, waits at the gate, prints the good one, closes its
  // output, reads what is left of its input and exits. The gate keeps the good request back until
  // the refusal has been checked.
  DriverSession s(options(plan(record, "[" + out("[12:00:00] [main/INFO]: BRANTOVER_AUTH_V1 " + refused) +
                                           R"(,{"waitFile":")" + go.string() + R"("},)" +
                                           out("[12:00:01] [main/INFO]: BRANTOVER_AUTH_V1 " + good) +
                                           R"(,{"closeOut":true},{"readRest":true},{"exit":0}])")));
  ASSERT_EQ(ask(s, "device_request", {{"operation", "restore"}})["ok"]["status"], 200);
  ask(s, "game_start");
  auto run = s.wait_for([](const DriverRun& r) { return !r.events("game-job").empty(); });
  ASSERT_TRUE(run);
  ASSERT_EQ(run->events("game-job")[0]["payload"]["state"], "RUNNING");

  // The refused request: the game runs on, the status says why, the backend heard nothing.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  json::Value status;
  // Polls until the message changes from the one for a running game, since the refusal shows up
  // only there: the state stays RUNNING.
  do status = ask(s, "game_status")["ok"];
  while (status["message"] == "Minecraft запущен" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status["state"], "RUNNING");
  EXPECT_EQ(status["message"], "Неверный игровой сервер или запрос входа");
  // Reads the log anew on each call, so it can be used before and after the good request.
  auto sessions = [&] {
    std::vector<RecordedRequest> out;
    for (const auto& r : fake_.log())
      if (r.path == "/api/game-sessions") out.push_back(r);
    return out;
  };
  EXPECT_TRUE(sessions().empty());

  write_file(go, "");
  EXPECT_EQ(ended(s)["state"], "STOPPED");

  // The start asked for the capability with the device's bearer, the request for the
  // session with the capability's, and the game read one line for it and nothing more.
  std::vector<RecordedRequest> capability;
  for (const auto& r : fake_.log())
    if (r.path.ends_with("/game-session-capability")) capability.push_back(r);
  // One capability serves the whole game: the sign-in request reuses the one fetched at the start.
  ASSERT_EQ(capability.size(), 1u);
  EXPECT_EQ(capability[0].header("Authorization"), "Bearer " + world_->devices().at(0).credential);
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].header("Authorization"), "Bearer " + world_->capabilities().at(0));
  EXPECT_EQ(sessions()[0].body, good);
  const auto issued = world_->sessions().at(0);
  const auto r = json::parse(read_file(record)).value();
  // An exact comparison, so anything written for the refused request, or a second line, would fail
  // it.
  EXPECT_EQ(r["rest"], R"({"connectionId":")" + json::parse(good).value()["connectionId"].get<std::string>() +
                           R"(","gameSessionId":")" + issued.game_session_id + R"(","secret":")" + issued.secret +
                           "\"}\n");
  ASSERT_EQ(logs(".log").size(), 1u);
  // Neither request may reach the game log, whether it was answered or refused.
  EXPECT_EQ(read_file(logs(".log")[0]).find("BRANTOVER_AUTH_V1"), std::string::npos);
}

TEST_F(GameStart, AJava17StartsNothing) {
  DriverSession s(options(plan(home_ / "record.json", "[]", R"("version":"17.0.15",)")));
  ASSERT_EQ(ask(s, "device_request", {{"operation", "restore"}})["ok"]["status"], 200);
  ask(s, "game_start");
  auto run = s.wait_for([](const DriverRun& r) { return !r.events("game-job").empty(); });
  ASSERT_TRUE(run);
  // The whole payload is compared, so a pid or a log path left in a failed start would show.
  EXPECT_EQ(json::dump(run->events("game-job")[0]["payload"]),
            R"({"state":"FAILED","pid":null,"message":"Требуется Java 21","logPath":null})");
  EXPECT_TRUE(logs(".log").empty());
  EXPECT_TRUE(logs(".args").empty());
  // The fake writes this when it runs as the game, so its absence shows that the version was
  // refused before the launch.
  EXPECT_FALSE(fs::exists(home_ / "record.json"));
  // Probed once without waiting: the lock must already be free when the failure is reported.
  EXPECT_TRUE(lock_free());
}

}  // namespace
