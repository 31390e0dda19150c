// Launch attempts and the outbox, the upload thread and the survey, against the fake
// backend on the driver's port and the real keyring of the run (support/with-keyring),
// with the clocks and the upload thread's pause handed in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "credential_store.hpp"
#include "dispatcher.hpp"
#include "game.hpp"
#include "support/backend/telemetry_sink.hpp"
#include "support/keyring.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/uuid.hpp"
#include "telemetry.hpp"

namespace {
namespace cs = credential_store;
namespace fs = std::filesystem;
namespace json = support::json;
using namespace std::chrono_literals;
using namespace testing_support;
using telemetry::Attempt;

const std::string kEndpoint = "http://127.0.0.1:" + std::to_string(BRANTOVER_TEST_API_PORT) + "/";
const std::string kDevice = "6f1c2b9e-3d4a-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kOtherDevice = "0a0b0c0d-1111-4222-8333-444455556666";
const std::string kSecret = "Sx7-_a0bcdefghijklmnopqrstuvwxyzABCDEFGHIJK";
constexpr std::uint64_t kStartMs = 1'760'000'000'000;

// Clocks the test moves; the wall clock can tick one millisecond per reading so that
// events written in a row get names in that order.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> steady_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> wall = std::make_shared<std::atomic<std::uint64_t>>(kStartMs);
  bool ticking = false;

  telemetry::Clock clock() const {
    return {[s = steady_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(s->load())); },
            [w = wall, t = ticking] { return t ? w->fetch_add(1) : w->load(); }};
  }
  void advance(std::chrono::milliseconds d) { *steady_ms += d.count(); }
};

// The upload thread's pause: each one is counted, and the thread waits in it until the
// test lets the next pass run.
class Pauses {
 public:
  bool sleep(std::chrono::seconds pause) {
    std::unique_lock lock(mu_);
    taken_.push_back(pause);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_ || allowed_ >= taken_.size(); });
    return !stop_;
  }
  // Waits until the thread has finished `n` passes.
  bool wait_passes(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return taken_.size() >= n; });
  }
  void next() {
    std::lock_guard lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> taken_;
  std::size_t allowed_ = 0;
  bool stop_ = false;
};

// The upload thread with counted pauses, stopped and joined with the object.
class UploadThread {
 public:
  explicit UploadThread(telemetry::Clock clock = {})
      : thread_(telemetry::spawn({std::move(clock), [this](std::chrono::seconds s) { return pauses.sleep(s); }, [] {}})) {}
  ~UploadThread() {
    pauses.stop();
    thread_.join();
  }
  Pauses pauses;

 private:
  std::thread thread_;
};

std::string record_json(const std::string& id, const std::string& secret, const std::string& endpoint,
                        bool revoke) {
  return json::dump(json::Value{{"deviceId", id}, {"secret", secret}, {"endpoint", endpoint}, {"revokePending", revoke}});
}

std::string padded20(std::uint64_t ms) {
  std::string d = std::to_string(ms);
  return std::string(20 - d.size(), '0') + d;
}

// An outbox file's content, written out by hand; `pad` spaces inside the outer object.
std::string envelope(const std::string& device, const std::string& event_id, std::uint64_t occurred,
                     std::size_t pad = 0) {
  return "{" + std::string(pad, ' ') + R"("deviceId":")" + device + R"(","event":{"id":")" + event_id +
         R"(","attemptId":"11111111-2222-4333-8444-555555555555","type":"PROCESS_START","code":"OK","value":0,)" +
         R"("elapsedMs":5,"occurredAtMs":)" + std::to_string(occurred) + R"(,"version":"0.1.17"}})";
}

json::Value settings_json(bool diagnostics) {
  return {{"memoryGb", 4},        {"width", 1280},         {"height", 720},
          {"hideAfterLaunch", false}, {"autoStart", true}, {"diagnosticsEnabled", diagnostics}};
}

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    fake.listen_http("backend", "127.0.0.1", BRANTOVER_TEST_API_PORT);
    fs::create_directories(root);
  }

  void plant(const std::string& id = kDevice, const std::string& secret = kSecret,
             const std::string& endpoint = kEndpoint, bool revoke = false) {
    keyring_plant(cs::service(), cs::target(kEndpoint), record_json(id, secret, endpoint, revoke));
  }
  void diagnostics_setting(bool on) { write_file(root / "launcher-settings.json", json::dump(settings_json(on))); }

  // The outbox: file name -> content ("<link>", "<fifo>", "<dir>" for the odd ones).
  std::map<std::string, std::string> outbox() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box, ec)) {
      auto s = fs::symlink_status(e.path());
      std::string name = e.path().filename();
      if (fs::is_symlink(s)) out[name] = "<link>";
      else if (fs::is_fifo(s)) out[name] = "<fifo>";
      else if (fs::is_directory(s)) out[name] = "<dir>";
      else out[name] = read_file(e.path());
    }
    return out;
  }
  // The events in the outbox, in name order.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    for (const auto& [name, bytes] : outbox()) {
      auto v = json::parse(bytes);
      EXPECT_TRUE(v) << name;
      if (v) out.push_back((*v)["event"]);
    }
    return out;
  }
  std::vector<std::string> event_ids() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["id"]);
    return out;
  }
  // A final file as the writer names it.
  std::string put(const std::string& device, std::uint64_t occurred, std::size_t pad = 0) {
    std::string id = support::uuid::v4();
    fs::create_directories(box);
    write_file(box / (padded20(occurred) + "-" + id + ".json"), envelope(device, id, occurred, pad));
    return id;
  }

  // Requests of the device family (the port is fixed: other suites' requests may land here).
  std::size_t device_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.log()) n += r.path.starts_with("/api/auth/devices");
    return n;
  }

  FakeBackend fake;
  TelemetrySink sink{fake};
  TempDir home;
  HomeScope scope{home.path()};
  fs::path root = home / "Library/Application Support/Brantover";
  fs::path box = root / telemetry::kOutboxFolder;
  FakeClock fixed;
};

// ---- attempts and the outbox ----

TEST_F(Telemetry, ClickEventHasItsExactBytesAndName) {
  plant();
  auto attempt = Attempt::begin(true, fixed.clock());
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(support::uuid::parse(attempt->id));
  EXPECT_EQ(attempt->id.size(), 36u);
  EXPECT_EQ(attempt->device_id, kDevice);

  auto files = outbox();
  ASSERT_EQ(files.size(), 1u);
  const auto& [name, bytes] = *files.begin();
  ASSERT_EQ(name.size(), 62u);
  std::string event_id = name.substr(21, 36);
  EXPECT_EQ(name, padded20(kStartMs) + "-" + event_id + ".json");
  EXPECT_EQ(bytes, R"({"deviceId":")" + kDevice + R"(","event":{"id":")" + event_id + R"(","attemptId":")" +
                       attempt->id +
                       R"(","type":"LAUNCH_CLICK","code":"OK","value":0,"elapsedMs":0,"occurredAtMs":)" +
                       std::to_string(kStartMs) + R"(,"version":"0.1.17"}})");

  // Eight days on, the elapsed time stops at seven.
  fixed.advance(8 * 24h);
  attempt->event("PROCESS_START", "OK", 0);
  auto later = events();
  ASSERT_EQ(later.size(), 2u);
  for (const auto& e : later)
    EXPECT_EQ(e["elapsedMs"].get<std::uint64_t>(), e["type"] == "LAUNCH_CLICK" ? 0u : 604'800'000u);
}

TEST_F(Telemetry, AttemptNeedsDiagnosticsAndAUsableRecord) {
  struct Case {
    const char* name;
    bool diagnostics;
    std::optional<std::string> record;  // none: no item
    bool opens;
  } cases[] = {
      {"no record", true, std::nullopt, false},
      {"usable", true, record_json(kDevice, kSecret, kEndpoint, false), true},
      {"diagnostics off", false, record_json(kDevice, kSecret, kEndpoint, false), false},
      {"revoke pending", true, record_json(kDevice, kSecret, kEndpoint, true), false},
      {"other endpoint", true, record_json(kDevice, kSecret, "http://127.0.0.1:1/", false), false},
      {"id not a UUID", true, record_json("../../x?", kSecret, kEndpoint, false), false},
      {"secret not a token", true, record_json(kDevice, "short\r\nX-Injected: 1", kEndpoint, false), false},
      {"not a record", true, "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box);
    if (c.record) keyring_plant(cs::service(), cs::target(kEndpoint), *c.record);
    auto attempt = Attempt::begin(c.diagnostics);
    EXPECT_EQ(attempt.has_value(), c.opens);
    EXPECT_EQ(outbox().size(), c.opens ? 1u : 0u);
  }
}

TEST_F(Telemetry, ProcessEndAndSurveyTicket) {
  plant();
  struct Case {
    std::optional<int> exit;
    std::chrono::milliseconds session;
    const char* code;
    std::int64_t value;
    bool ticket;
  } cases[] = {
      {0, 600s, "OK", 0, true},
      {1, 599'999ms, "ABNORMAL", 1, false},
      {255, 601s, "ABNORMAL", 255, true},
      {std::nullopt, 30s, "UNKNOWN", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + std::string(" after ") + std::to_string(c.session.count()) + " ms");
    fs::remove_all(box);
    { std::lock_guard lock(telemetry::SURVEY.mu); telemetry::SURVEY.ticket.reset(); }
    FakeClock clock{.ticking = true};
    auto attempt = Attempt::begin(true, clock.clock());
    ASSERT_TRUE(attempt);
    clock.advance(c.session);
    attempt->ended(c.exit);

    auto all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["type"], "PROCESS_EXIT");
    EXPECT_EQ(all[1]["code"], c.code);
    EXPECT_EQ(all[1]["value"].get<std::int64_t>(), c.value);
    std::lock_guard lock(telemetry::SURVEY.mu);
    EXPECT_EQ(telemetry::SURVEY.ticket.has_value(), c.ticket);
    if (c.ticket) {
      EXPECT_EQ(telemetry::SURVEY.ticket->id, attempt->id);
    }
  }
}

TEST_F(Telemetry, OutboxTakesEventsWhileItHoldsFewerThan256Entries) {
  plant();
  auto attempt = Attempt::begin(true);
  ASSERT_TRUE(attempt);
  for (int i = 0; i < 249; ++i) put(kOtherDevice, kStartMs);
  for (int i = 0; i < 5; ++i) write_file(box / (support::uuid::v4() + ".tmp"), "");
  ASSERT_EQ(outbox().size(), 255u);  // the click, 249 files and 5 leftovers

  attempt->event("AUTH_READY", "OK", 0);
  EXPECT_EQ(outbox().size(), 256u);
  attempt->event("UPDATE_READY", "OK", 0);
  EXPECT_EQ(outbox().size(), 256u);

  // A folder counts like any other entry.
  auto victim = outbox().rbegin()->first;
  fs::remove(box / victim);
  fs::create_directory(box / "folder");
  attempt->event("PROCESS_START", "OK", 0);
  EXPECT_EQ(outbox().size(), 256u);
}

TEST_F(Telemetry, WritersOnManyThreadsNeverOverfillTheOutbox) {
  plant();
  auto attempt = Attempt::begin(true);
  ASSERT_TRUE(attempt);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) attempt->event("PROCESS_START", "OK", i);
    });
  for (auto& w : writers) w.join();
  auto files = outbox();
  EXPECT_EQ(files.size(), 256u);
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(name.ends_with(".json")) << name;
    EXPECT_TRUE(json::parse(bytes)) << name;
  }
}

// True when the outbox holds exactly the `expected` events (type/code) of one attempt,
// written in that order: their times never go backwards along it (events written in
// the same millisecond cannot be told apart).
bool trail_is(const std::vector<json::Value>& all, const std::string& attempt_id,
              const std::vector<std::string>& expected) {
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& e : all) {
    if (e["attemptId"] != attempt_id) return false;
    seen.emplace_back(e["type"].get<std::string>() + "/" + e["code"].get<std::string>(),
                      e["occurredAtMs"].get<std::uint64_t>());
  }
  if (seen.size() != expected.size()) return false;
  std::uint64_t last = 0;
  for (const auto& want : expected) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == want; });
    if (it == seen.end() || it->second < last) return false;
    last = it->second;
    seen.erase(it);
  }
  return true;
}

TEST_F(Telemetry, StartTaskRecordsItsAttempt) {
  plant();
  RecordingApp app;
  auto& runtime = app.state().get<game::GameRuntime>();
  auto start = [&](bool diagnostics, game::Seams seams) {
    fs::remove_all(box);
    diagnostics_setting(diagnostics);
    {
      std::lock_guard lock(runtime.account_mu);
      runtime.account = "alice";
    }
    auto status = game::game_start(app, seams);
    ASSERT_TRUE(status) << status.error();
    app.runtime().blocking.wait_idle();
  };
  game::Seams refused;
  refused.authorize = [](const std::string&) { return std::unexpected(std::string("no capability")); };
  game::Seams authorized;
  authorized.authorize = [](const std::string&) {
    game_session::Context c;
    c.capability.profile.joinName = "cs0123456789abcd";
    return c;
  };

  start(true, refused);
  std::shared_ptr<telemetry::Attempt> first;
  {
    std::lock_guard lock(runtime.attempt_mu);
    first = runtime.attempt;
  }
  ASSERT_TRUE(first);
  EXPECT_TRUE(trail_is(events(), first->id, {"LAUNCH_CLICK/OK", "LAUNCH_FAILED/FAILED"}));

  start(true, authorized);  // the launch after the capability fails here
  std::lock_guard lock(runtime.attempt_mu);
  ASSERT_TRUE(runtime.attempt);
  EXPECT_NE(runtime.attempt->id, first->id);
  EXPECT_TRUE(trail_is(events(), runtime.attempt->id, {"LAUNCH_CLICK/OK", "AUTH_READY/OK", "LAUNCH_FAILED/FAILED"}));
}

TEST_F(Telemetry, StartWithoutDiagnosticsHasNoAttempt) {
  plant();
  RecordingApp app;
  auto& runtime = app.state().get<game::GameRuntime>();
  {
    std::lock_guard lock(runtime.attempt_mu);
    runtime.attempt = std::make_shared<telemetry::Attempt>();  // a previous start's
  }
  {
    std::lock_guard lock(runtime.account_mu);
    runtime.account = "alice";
  }
  diagnostics_setting(false);
  game::Seams refused;
  refused.authorize = [](const std::string&) { return std::unexpected(std::string("no capability")); };
  ASSERT_TRUE(game::game_start(app, refused));
  app.runtime().blocking.wait_idle();
  EXPECT_TRUE(outbox().empty());
  std::lock_guard lock(runtime.attempt_mu);
  EXPECT_FALSE(runtime.attempt);
}

// ---- the upload ----

TEST_F(Telemetry, FortyFilesGoAsThirtyTwoThenEight) {
  plant();
  FakeClock ticking;
  ticking.ticking = true;
  *ticking.wall = telemetry::now();  // the upload judges the age on the real clock
  auto attempt = Attempt::begin(true, ticking.clock());
  ASSERT_TRUE(attempt);
  for (int i = 1; i < 40; ++i) attempt->event("PROCESS_START", "OK", i);
  const auto ids = event_ids();
  const auto written = events();
  ASSERT_EQ(ids.size(), 40u);

  UploadThread upload;
  auto& pauses = upload.pauses;
  ASSERT_TRUE(pauses.wait_passes(1));
  ASSERT_EQ(sink.batches().size(), 1u);
  EXPECT_EQ(event_ids(), std::vector<std::string>(ids.begin() + 32, ids.end()));
  pauses.next();
  ASSERT_TRUE(pauses.wait_passes(2));

  auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].event_ids, std::vector<std::string>(ids.begin(), ids.begin() + 32));
  EXPECT_EQ(batches[1].event_ids, std::vector<std::string>(ids.begin() + 32, ids.end()));
  for (const auto& b : batches) {
    EXPECT_EQ(b.request.method, "POST");
    EXPECT_EQ(b.request.path, "/api/auth/devices/" + kDevice + "/telemetry");
    EXPECT_EQ(b.request.header("Authorization"), "Bearer " + kSecret);
    EXPECT_EQ(b.request.header("Cache-Control"), "no-store");
    EXPECT_EQ(b.request.header("Content-Type"), "application/json");
    ASSERT_TRUE(b.body.is_object());
    EXPECT_EQ(b.body.size(), 1u);
  }
  // The events go as they were written, keys in order, without the device id.
  EXPECT_EQ(json::dump(batches[0].body["events"][0]), json::dump(written[0]));
  EXPECT_EQ(json::dump(batches[1].body["events"][7]), json::dump(written[39]));
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(pauses.taken(), (std::vector<std::chrono::seconds>{5s, 5s}));
}

TEST_F(Telemetry, StatusesThatKeepAndThatDeleteTheBatch) {
  plant();
  // 503 keeps the files; the next pass, a pause later, offers the same events again.
  sink.answer(Reply::status_only(503));
  std::vector<std::string> ids{put(kDevice, telemetry::now()), put(kDevice, telemetry::now() + 1)};
  {
    UploadThread upload;
    auto& pauses = upload.pauses;
    ASSERT_TRUE(pauses.wait_passes(1));
    EXPECT_EQ(outbox().size(), 2u);
    pauses.next();
    ASSERT_TRUE(pauses.wait_passes(2));
    sink.answer(Reply::status_only(409));
    pauses.next();
    ASSERT_TRUE(pauses.wait_passes(3));
    EXPECT_EQ(pauses.taken(), (std::vector<std::chrono::seconds>{5s, 5s, 5s}));
  }
  auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].event_ids, ids);
  EXPECT_EQ(batches[1].event_ids, ids);
  EXPECT_EQ(batches[2].event_ids, ids);
  EXPECT_TRUE(outbox().empty());

  struct Case {
    Reply reply;
    bool deletes;
  } cases[] = {
      {Reply::status_only(200), true},
      {Reply::status_only(400), true},
      {Reply::status_only(401), true},
      {Reply::status_only(403), true},
      {Reply::json(409, "not json"), true},
      {Reply::status_only(404), false},
      {Reply::status_only(429), false},
      {Reply::status_only(500), false},
      {Reply::json(200, std::string(40'000, ' ')), false},   // over the reply cap
      {Reply::json(200, std::string(32'768, ' ')), true},    // just within it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " with " + std::to_string(c.reply.body.size()) + " bytes");
    fs::remove_all(box);
    put(kDevice, telemetry::now());
    sink.answer(c.reply);
    telemetry::flush();
    EXPECT_EQ(outbox().size(), c.deletes ? 0u : 1u);
  }
}

TEST_F(Telemetry, OnePassOverAMixedFolderLeavesTheSurvivors) {
  plant();
  FakeClock clock;
  const std::uint64_t now = kStartMs + 10'000'000'000;
  *clock.wall = now;

  const std::string full = put(kDevice, now, 4096 - envelope(kDevice, support::uuid::v4(), now).size());
  put(kDevice, now, 4097 - envelope(kDevice, support::uuid::v4(), now).size());
  const std::string week = put(kDevice, now - 604'800'000);
  put(kDevice, now - 604'800'001);
  const std::string ahead = put(kDevice, now + 60'000);
  const std::string other = put(kOtherDevice, now);
  write_file(box / (padded20(now) + "-not-json.json"), "{\"deviceId\":");
  write_file(box / (padded20(now) + "-dup.json"), envelope(kDevice, support::uuid::v4(), now).replace(1, 0, "\"deviceId\":\"x\","));
  fs::create_symlink(box / "missing", box / "00000000000000000001-dangling.json");
  std::string linked_target = envelope(kDevice, support::uuid::v4(), now);
  write_file(home / "elsewhere", linked_target);
  fs::create_symlink(home / "elsewhere", box / "00000000000000000002-link.json");
  ASSERT_EQ(::mkfifo((box / "00000000000000000003-fifo.json").c_str(), 0600), 0);
  fs::create_directory(box / "00000000000000000004-folder.json");
  write_file(box / (support::uuid::v4() + ".tmp"), envelope(kDevice, support::uuid::v4(), now));
  write_file(box / ".json", envelope(kDevice, support::uuid::v4(), now));
  auto before = outbox();

  EXPECT_TRUE(telemetry::flush(clock.clock()));
  ASSERT_EQ(sink.batches().size(), 1u);
  auto sent = sink.batches()[0].event_ids;
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> expected{full, week, ahead};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);

  // Sent files went with the 200; the oversize, unparsable and expired ones were
  // discarded; another device's, links, the FIFO, the folder and temporaries stay.
  std::set<std::string> left;
  for (const auto& [name, bytes] : outbox()) left.insert(name);
  std::set<std::string> survivors;
  for (const auto& [name, bytes] : before)
    if (name.find(other) != std::string::npos || bytes.starts_with("<") || !name.ends_with(".json") ||
        name == ".json")
      survivors.insert(name);
  EXPECT_EQ(left, survivors);
  EXPECT_EQ(survivors.size(), 7u);
  EXPECT_EQ(read_file(home / "elsewhere"), linked_target);
}

TEST_F(Telemetry, NoConnectionWithoutConsentOrTrustedDevice) {
  struct Case {
    const char* name;
    bool diagnostics;
    std::optional<std::string> record;
  } cases[] = {
      {"no record", true, std::nullopt},
      {"diagnostics off", false, record_json(kDevice, kSecret, kEndpoint, false)},
      {"revoke pending", true, record_json(kDevice, kSecret, kEndpoint, true)},
      {"other endpoint", true, record_json(kDevice, kSecret, "https://api.example/", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box);
    put(kDevice, telemetry::now());
    diagnostics_setting(c.diagnostics);
    if (c.record) keyring_plant(cs::service(), cs::target(kEndpoint), *c.record);
    auto before = outbox();
    EXPECT_FALSE(telemetry::flush());
    EXPECT_EQ(device_requests(), 0u);
    EXPECT_EQ(outbox(), before);
  }
}

// In a user namespace of its own, where at most `watches` inotify watches may be set: the
// next one fails as when the user's watches are used up. False when no namespace can be
// made here. Only for a single-threaded process (a child just forked).
bool limit_watches(int watches) {
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  int fd = ::open("/proc/sys/user/max_inotify_watches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string value = std::to_string(watches);
  const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return written;
}

constexpr int kNoWatchLimit = 3;

// True when the thread or process whose "syscall" file this is sits in the wait's blocking
// call: the poll of the watch, bounded by the backstop, or its read.
bool in_watch_wait(const std::string& syscall_file) {
  std::ifstream in(syscall_file);
  std::string number;
  in >> number;
  return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll) ||
         number == std::to_string(SYS_read);
}

// `telemetry::await_outbox` on a thread of its own, which tells its id; or, given a number
// of watches, in a child process whose watches are limited to that many (limit_watches).
// A wait that never returns fails the test without holding it up: the thread is left
// parked, the child is killed.
class OutboxWait {
 public:
  OutboxWait() {
    auto state = state_;
    done_ = state->done.get_future();
    std::thread([state] {
      state->tid = ::gettid();
      telemetry::await_outbox();
      state->done.set_value();
    }).detach();
  }
  explicit OutboxWait(int watches) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!limit_watches(watches)) ::_exit(kNoWatchLimit);
      telemetry::await_outbox();
      ::_exit(0);
    }
    if (pid > 0) {
      state_->tid = pid;
      child_.emplace(pid, -1, -1, -1);
    }
  }
  ~OutboxWait() {
    if (child_ && !exit_) {
      child_->kill(SIGKILL);
      (void)child_->wait();
    }
  }
  OutboxWait(const OutboxWait&) = delete;
  OutboxWait& operator=(const OutboxWait&) = delete;

  bool returned(std::chrono::seconds within = 0s) {
    if (!child_) return done_.wait_for(within) == std::future_status::ready;
    if (!exit_) {
      auto ended = child_->wait_for(within);
      if (ended && *ended) exit_ = **ended;
    }
    return exit_ && exit_->success();
  }
  // True once the wait sits in its blocking read of the watch; false when it returned or
  // its child ended instead.
  bool parked() {
    bool reading = false;
    eventually([&] {
      if (returned() || exit_) return true;
      const pid_t tid = state_->tid;
      if (tid == 0) return false;
      return reading = in_watch_wait((child_ ? "/proc/" : "/proc/self/task/") + std::to_string(tid) + "/syscall");
    }, 20s);
    return reading && !returned() && !exit_;
  }
  // The child ended because it could not have its watches limited.
  bool unlimited() const { return exit_ && exit_->exited() && exit_->code() == kNoWatchLimit; }

 private:
  struct State {
    std::atomic<pid_t> tid{0};
    std::promise<void> done;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> done_;
  std::optional<support::process::Child> child_;
  std::optional<support::process::Exit> exit_;
};

TEST_F(Telemetry, AnEmptyOutboxIsWaitedOnUntilTheWriterRenamesAnEventIn) {
  plant();
  // The folder missing (the first event creates it), then there but empty.
  for (bool made : {false, true}) {
    SCOPED_TRACE(made ? "empty" : "missing");
    fs::remove_all(box);
    if (made) fs::create_directories(box);
    OutboxWait wait;
    EXPECT_TRUE(wait.parked());
    if (made) {
      write_file(box / "half-written.tmp", "{");  // a writer's temporary file is no event
      EXPECT_TRUE(wait.parked());
    }
    ASSERT_TRUE(Attempt::begin(true));
    EXPECT_TRUE(wait.returned(20s));
  }
  // Something to send: at once.
  EXPECT_TRUE(OutboxWait().returned(20s));
  // A data root removed during the wait, or missing from the start: at once, and the plain
  // pause takes over.
  fs::remove_all(box);
  {
    OutboxWait wait;
    EXPECT_TRUE(wait.parked());
    fs::remove_all(root);
    EXPECT_TRUE(wait.returned(20s));
    EXPECT_TRUE(OutboxWait().returned(20s));
  }
  // A data root moved aside and made again: the watches went with the old folders, so
  // the wait gives way, and the next one watches the new root.
  for (bool outbox : {false, true}) {
    SCOPED_TRACE(outbox ? "outbox made" : "outbox missing");
    fs::create_directories(outbox ? box : root);
    OutboxWait wait;
    EXPECT_TRUE(wait.parked());
    const fs::path aside = root.string() + ".moved";
    fs::rename(root, aside);
    fs::create_directories(root);
    EXPECT_TRUE(wait.returned(20s));
    fs::remove_all(aside);
  }
  // The outbox's watch cannot be set (only the data root's fits in the user's watches):
  // the plain pause. With room for both, the same child waits.
  fs::create_directories(box);
  bool limited = false;
  {
    OutboxWait room(2);
    const bool parked = room.parked();
    limited = !room.unlimited();
    if (limited) {
      EXPECT_TRUE(parked);
      EXPECT_TRUE(OutboxWait(1).returned(20s));
    }
  }
  // The next event is waited for on the new root, and sent.
  OutboxWait wait;
  EXPECT_TRUE(wait.parked());
  auto attempt = Attempt::begin(true);
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(wait.returned(20s));
  diagnostics_setting(true);
  EXPECT_TRUE(telemetry::flush());
  ASSERT_EQ(sink.batches().size(), 1u);
  EXPECT_EQ(sink.batches()[0].body["events"][0]["attemptId"], attempt->id);
  if (!limited) GTEST_SKIP() << "no user namespace here to use up the watches in";
}

// The upload thread as it runs in the launcher, with the wait's backstop made short; the
// pause between passes is a short one the destructor cuts. Tells whether the thread sits
// in the wait.
class WaitingUploadThread {
 public:
  explicit WaitingUploadThread(std::chrono::milliseconds backstop)
      : thread_(telemetry::spawn({{},
                                  [this](std::chrono::seconds) {
                                    std::unique_lock lock(mu_);
                                    return !cv_.wait_for(lock, 50ms, [&] { return stop_; });
                                  },
                                  [this, backstop] {
                                    tid_ = ::gettid();
                                    telemetry::await_outbox(backstop);
                                  }})) {}
  ~WaitingUploadThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool parked() {
    return eventually([&] { return tid_ != 0 && in_watch_wait("/proc/self/task/" + std::to_string(tid_) + "/syscall"); },
                      20s);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST_F(Telemetry, AWaitBlindToAMoveAboveTheDataRootGivesWayWithinItsBackstop) {
  plant();
  constexpr auto kBackstop = 2s;
  const fs::path library = home / "Library";
  const fs::path support = library / "Application Support";
  // Each moves the watched folders away from the data root's path without telling them.
  struct Case {
    const char* name;
    std::function<void()> set_up;  // before the wait
    std::function<void()> move;    // during it
  } cases[] = {
      {"Application Support moved aside", [] {}, [&] { fs::rename(support, support.string() + ".moved"); }},
      {"Library moved aside", [] {}, [&] { fs::rename(library, library.string() + ".moved"); }},
      {"data root a link pointed elsewhere",
       [&] {
         fs::create_directories(home / "first");
         fs::create_directories(support);
         fs::create_directory_symlink(home / "first", root);
       },
       [&] {
         fs::create_directories(home / "second");
         fs::remove(root);
         fs::create_directory_symlink(home / "second", root);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {library, home / "first", home / "second", fs::path(library.string() + ".moved"),
                          fs::path(support.string() + ".moved")})
      fs::remove_all(p);
    c.set_up();
    diagnostics_setting(true);
    fs::create_directories(box);
    const std::size_t sent = sink.batches().size();
    WaitingUploadThread uploads(kBackstop);
    ASSERT_TRUE(uploads.parked());
    c.move();
    // The launcher goes on: its settings and its next event land at the data root's path.
    diagnostics_setting(true);
    const auto written = std::chrono::steady_clock::now();
    auto attempt = Attempt::begin(true);
    ASSERT_TRUE(attempt);
    ASSERT_TRUE(sink.wait_batches(sent + 1, kBackstop + 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - written, kBackstop + 5s);
    EXPECT_EQ(sink.batches()[sent].body["events"][0]["attemptId"], attempt->id);
    EXPECT_TRUE(eventually([&] { return outbox().empty(); }, 20s));
  }
}

// ---- the survey ----

class Survey : public Telemetry {
 protected:
  json::Value call(const std::string& cmd, json::Value args = json::Value::object()) {
    json::Value out;
    EXPECT_TRUE(lib::dispatch(app, shell::Invocation{cmd, std::move(args), [&](shell::Answer a) {
                                out = a ? json::Value{{"ok", *a}} : json::Value{{"err", a.error()}};
                              }}));
    return out;
  }
  json::Value survey() { return call("telemetry_survey"); }
  json::Value feedback(const std::string& reason, const std::string& interest) {
    return call("telemetry_feedback", {{"reason", reason}, {"interest", interest}});
  }
  // A session of `length` on the fake clock, ended with code 0.
  Attempt session(std::chrono::milliseconds length) {
    auto attempt = Attempt::begin(true, clock.clock());
    EXPECT_TRUE(attempt);
    clock.advance(length);
    attempt->ended(0);
    return *attempt;
  }
  fs::path marker() const { return root / telemetry::kSurveyMarker; }

  RecordingApp app;
  FakeClock clock{.ticking = true};
};

const json::Value kAvailable{{"ok", {{"available", true}}}};
const json::Value kNotAvailable{{"ok", {{"available", false}}}};
const json::Value kNull{{"ok", nullptr}};
const json::Value kBadAnswer{{"err", "Некорректный ответ"}};

TEST_F(Survey, OfferedAfterALongSessionAndAnsweredOnce) {
  plant();
  EXPECT_EQ(survey(), kNotAvailable);
  EXPECT_EQ(feedback("GOOD", "RAIL"), kNull);  // no ticket: nothing recorded
  EXPECT_FALSE(fs::exists(marker()));

  session(599'999ms);
  EXPECT_EQ(survey(), kNotAvailable);
  const Attempt played = session(600s);
  EXPECT_EQ(survey(), kAvailable);

  for (auto [reason, interest] : {std::pair{"lags", "RAIL"}, {"LAGS", "rail"}, {"FOO", "SKIP"}, {"SKIP", ""}})
    EXPECT_EQ(feedback(reason, interest), kBadAnswer) << reason << "/" << interest;
  EXPECT_EQ(survey(), kAvailable);

  const std::size_t before = events().size();
  const std::uint64_t asked = telemetry::now();
  EXPECT_EQ(feedback("LAGS", "RAIL"), kNull);
  auto all = events();
  ASSERT_EQ(all.size(), before + 2);
  std::vector<json::Value> answers;
  for (const auto& e : all)
    if (e["type"].get<std::string>().starts_with("SURVEY_")) answers.push_back(e);
  std::sort(answers.begin(), answers.end(),
            [](const auto& a, const auto& b) { return a["occurredAtMs"] < b["occurredAtMs"]; });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["type"], "SURVEY_REASON");
  EXPECT_EQ(answers[0]["code"], "LAGS");
  EXPECT_EQ(answers[1]["type"], "SURVEY_INTEREST");
  EXPECT_EQ(answers[1]["code"], "RAIL");
  for (const auto& a : answers) EXPECT_EQ(a["attemptId"], played.id);

  std::string text = read_file(marker());
  EXPECT_TRUE(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) << text;
  EXPECT_GE(std::stoull(text), asked);
  EXPECT_EQ(survey(), kNotAvailable);

  // A new long session within the week is not asked about.
  session(700s);
  EXPECT_EQ(survey(), kNotAvailable);
}

TEST_F(Survey, SkippedAnswersUseUpTheTicketWithoutEvents) {
  plant();
  session(600s);
  const std::size_t before = events().size();
  EXPECT_EQ(feedback("SKIP", "SKIP"), kNull);
  EXPECT_EQ(events().size(), before);
  EXPECT_TRUE(fs::exists(marker()));
  std::lock_guard lock(telemetry::SURVEY.mu);
  EXPECT_FALSE(telemetry::SURVEY.ticket);
}

TEST_F(Survey, NotDueWithoutConsentOrWithAnotherDevice) {
  plant();
  session(600s);
  diagnostics_setting(false);
  EXPECT_EQ(survey(), kNotAvailable);
  const auto before = outbox();
  EXPECT_EQ(feedback("GOOD", "CITY"), kNull);
  EXPECT_EQ(outbox(), before);
  EXPECT_FALSE(fs::exists(marker()));

  diagnostics_setting(true);
  EXPECT_EQ(survey(), kAvailable);
  plant(kOtherDevice);  // the device was given up and another one trusted
  EXPECT_EQ(survey(), kNotAvailable);
  plant(kDevice, kSecret, kEndpoint, true);
  EXPECT_EQ(survey(), kNotAvailable);
}

TEST_F(Survey, MarkerKeepsTheSurveyAwayForSevenDays) {
  plant();
  session(600s);
  const std::uint64_t now = kStartMs + 30ull * 24 * 3600 * 1000;
  FakeClock at;
  *at.wall = now;
  struct Case {
    std::optional<std::string> marker;  // none: no file; "<fifo>": a FIFO in its place
    bool due;
  } cases[] = {
      {std::nullopt, true},
      {std::to_string(now - 604'800'000), true},
      {std::to_string(now - 604'799'999), false},
      {"+" + std::to_string(now - 1000), false},
      {"000" + std::to_string(now - 1000), false},
      {std::to_string(now - 1000) + "\n", true},
      {" " + std::to_string(now - 1000), true},
      {"", true},
      {"18446744073709551616", true},
      {std::to_string(now + 1000), false},  // in the future
      {"<fifo>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker.value_or("no marker"));
    fs::remove(marker());
    if (c.marker == "<fifo>") ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
    else if (c.marker) write_file(marker(), *c.marker);
    EXPECT_EQ(telemetry::current_ticket(at.clock()).has_value(), c.due);
  }
}

}  // namespace
