// The rich-presence preference, its commands and the presence thread against a fake
// chat client on a local socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "build_settings.hpp"
#include "game.hpp"
#include "presence.hpp"
#include "presence/ipc.hpp"
#include "support/driver.hpp"
#include "support/presence_peer.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace json = support::json;
using testing_support::PresencePeer;
using testing_support::TempDir;
using Frames = PresencePeer::Frames;
using Reply = PresencePeer::Reply;

// Must name the same folder that the program derives from its home, or the files planted by the
// tests would go unread.
std::filesystem::path data_root(const TempDir& home) { return home / "Library/Application Support/Brantover"; }

// Each call names the same home in fresh options, so a later command sees what an earlier one
// saved there.
json::Value command(const TempDir& home, const std::string& cmd, json::Value args = json::Value::object()) {
  testing_support::DriverOptions o;
  o.home = home.path();
  return testing_support::call(cmd, args, o);
}

// A missing file means "on". Accepted are an object with the single key enabled and an array of
// one boolean; extra, repeated or absent keys, null, a string or trailing text are errors and do
// not fall back to the default.
TEST(PresencePreference, ReaderTakesOnlyTheOneKey) {
  struct Case {
    const char* bytes;  // null: no file; "<dir>": a folder in its place
    const char* answer;
  } cases[] = {
      {nullptr, R"({"ok":true})"},
      {R"({"enabled":false})", R"({"ok":false})"},
      {"[true]", R"({"ok":true})"},
      {"{\"enabled\":false}\n", R"({"ok":false})"},
      {"{}", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {"[]", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {"[true,false]", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {R"({"enabled":true,"x":1})", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {R"({"enabled":true,"enabled":true})", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {R"({"enabled":true}x)", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {R"({"enabled":null})", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {R"("true")", R"({"err":"Не удалось прочитать настройки Discord"})"},
      {"<dir>", R"({"err":"Не удалось прочитать настройки Discord"})"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no file from the previous one is left when the case wants none.
    TempDir home;
    auto file = data_root(home) / presence::kFileName;
    // A folder under the file's name exists but cannot be read, so it must give the error and not
    // the answer for a missing file.
    if (c.bytes && std::string_view(c.bytes) == "<dir>") std::filesystem::create_directories(file);
    else if (c.bytes) {
      std::filesystem::create_directories(data_root(home));
      testing_support::write_file(file, c.bytes);
    }
    EXPECT_EQ(json::dump(command(home, "discord_presence_enabled")), c.answer) << (c.bytes ? c.bytes : "no file");
  }
}

TEST(PresencePreference, SaveWritesExactBytesAndLeavesNoTemporary) {
  TempDir home;
  // false goes first because true is also the answer without a file: reading back false proves the
  // save took effect. The second round then replaces an existing file.
  for (bool on : {false, true}) {
    EXPECT_EQ(json::dump(command(home, "save_discord_presence", {{"enabled", on}})), R"({"ok":null})");
    EXPECT_EQ(testing_support::read_file(data_root(home) / presence::kFileName),
              on ? R"({"enabled":true})" : R"({"enabled":false})");
    EXPECT_EQ(json::dump(command(home, "discord_presence_enabled")), on ? R"({"ok":true})" : R"({"ok":false})");
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data_root(home))) names.push_back(e.path().filename());
  // The whole listing is compared, so a leftover temporary file would show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{presence::kFileName});
}

TEST(PresencePreference, SaveFailuresGiveTheText) {
  // The data root cannot be made under a file; the target cannot be replaced when it
  // is a non-empty folder. Neither leaves a temporary file behind.
  TempDir blocked;
  // A plain file named "Library" stands where the data root needs a folder.
  testing_support::write_file(blocked / "Library", "file");
  EXPECT_EQ(json::dump(command(blocked, "save_discord_presence", {{"enabled", true}})),
            R"({"err":"Не удалось сохранить настройки Discord"})");

  TempDir occupied;
  std::filesystem::create_directories(data_root(occupied) / presence::kFileName / "inside");
  EXPECT_EQ(json::dump(command(occupied, "save_discord_presence", {{"enabled", false}})),
            R"({"err":"Не удалось сохранить настройки Discord"})");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_root(occupied))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // With no home set, the text is the one for a missing home folder and not the general save
  // failure.
  testing_support::DriverOptions no_home;
  EXPECT_EQ(json::dump(testing_support::call("save_discord_presence", {{"enabled", true}}, no_home)),
            R"({"err":"Не найден домашний каталог macOS"})");
}

TEST(PresenceState, IndexFollowsGameAndUpdate) {
  using game::Phase;
  // The index follows both values: 0 in the launcher, 1 updating, 2 starting, 3 running. An update
  // phase that is at work gives 1 while the game is stopped or starting, but a running game stays
  // at 3 and a failed one at 0, even with DOWNLOADING.
  struct Case {
    Phase state;
    const char* phase;
    int index;
  } cases[] = {
      {Phase::STOPPED, "", 0},          {Phase::STOPPED, "READY", 0},    {Phase::STOPPED, "FAILED", 0},
      {Phase::STOPPED, "CHECKING", 1},  {Phase::STOPPED, "DOWNLOADING", 1},
      {Phase::STARTING, "VERIFYING", 1}, {Phase::STARTING, "APPLYING", 1}, {Phase::STARTING, "READY", 2},
      {Phase::STARTING, "", 2},         {Phase::FAILED, "DOWNLOADING", 0}, {Phase::FAILED, "", 0},
      {Phase::RUNNING, "APPLYING", 3},  {Phase::RUNNING, "READY", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(presence::state_index(c.state, c.phase), c.index) << game::phase_name(c.state) << " " << c.phase;
}

TEST(PresenceState, ActivityHoldsOnlyItsFields) {
  // The full text is compared, so an added field or another key order fails too. The link is
  // api_base directly followed by "launcher/", so a slash between them has to come from the base.
  EXPECT_EQ(json::dump(presence::activity(2, 1700000000)),
            std::string(R"({"details":"Запускает Minecraft","state":"BRANTOVER · Альфа-тестирование",)"
                        R"("timestamps":{"start":1700000000},"buttons":[{"label":"Скачать Launcher","url":")") +
                std::string(config::api_base) + R"(launcher/latest/BRANTOVER-Launcher-x64-setup.exe"}]})");
}

TEST(PresenceFrames, LittleEndianHeaderThenText) {
  // The header is the opcode and then the text length, four bytes each, lowest byte first. The
  // explicit 10 counts 8 header bytes and the 2 of "{}"; without it the string would end at the
  // first zero.
  EXPECT_EQ(presence::ipc::encode(1, "{}"), std::string("\x01\0\0\0\x02\0\0\0{}", 10));
  // Four different opcode bytes show the order. The length 0x0105 is 261 and becomes 05 01 00 00.
  EXPECT_EQ(presence::ipc::encode(0x01020304, std::string(0x0105, 'x')).substr(0, 8),
            std::string("\x04\x03\x02\x01\x05\x01\0\0", 8));
}

// One presence thread on a recording application, with short intervals, a clock the
// test sets and a count of its passes.
class PresenceThread : public ::testing::Test {
 protected:
  // The thread runs inside the test process, so HOME decides which preference file it reads.
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  // Runs after a failed ASSERT as well. The thread must end before the fixture goes, because its
  // callbacks use the fixture's clock and counter, and destroying a joinable std::thread ends the
  // process.
  void TearDown() override { stop(); }

  void start(std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
    presence::Options o;
    o.folders = {sockets_.path()};
    // Both intervals are equal, so the pace of the passes does not depend on the preference.
    o.enabled_interval = interval;
    o.disabled_interval = interval;
    o.reply_timeout = std::chrono::milliseconds(300);
    o.now = [this] { return clock_.load(); };
    // Counts a pass once its work is done, just before the sleep, and wakes wait_passes().
    o.before_sleep = [this] { passes_.fetch_add(1); passes_.notify_all(); };
    thread_ = presence::spawn(presence::sources(app_), std::move(o));
  }

  // Closes the window and waits for the thread's end (a save wakes it from its sleep).
  void stop() {
    // Makes a second call harmless: a test may stop the thread itself before TearDown() does.
    if (!thread_.joinable()) return;
    *app_.window_open = false;
    (void)presence::save_discord_presence(true);
    // The window flag is cleared before the save. In the other order the thread could wake, still
    // see an open window and sleep through another interval, ten minutes in one test, while join()
    // waits.
    thread_.join();
  }

  void wait_passes(int more) {
    int target = passes_.load() + more;
    // wait() returns when the count differs from seen, which may still be below the target, so the
    // loop checks again.
    for (int seen = passes_.load(); seen < target; seen = passes_.load()) passes_.wait(seen);
  }

  void set_game(game::Phase state, const std::string& update_phase = "") {
    auto& runtime = app_.state().get<game::GameRuntime>();
    {
      std::lock_guard lock(runtime.status->mu);
      runtime.status->value.state = state;
    }
    // The update phase is set after the status lock is released, so a pass in between may see the
    // new game state with the old phase. Tests that change both wait for the expected text and not
    // for the next activity.
    update::phase(*runtime.progress, update_phase, "");
  }

  // Keeps the order of arrival and drops handshakes, clears, closes and end marks, so back() is
  // the latest publication.
  static std::vector<PresencePeer::Received> activities(const Frames& frames) {
    std::vector<PresencePeer::Received> out;
    for (const auto& f : frames)
      if (testing_support::is_activity(f)) out.push_back(f);
    return out;
  }
  static std::function<bool(const Frames&)> activities_at_least(std::size_t n) {
    // n is captured by value because the predicate is used after this function has returned.
    return [n](const Frames& f) { return activities(f).size() >= n; };
  }
  static std::string details(const PresencePeer::Received& r) { return r.body["args"]["activity"]["details"]; }
  static std::int64_t started(const PresencePeer::Received& r) {
    return r.body["args"]["activity"]["timestamps"]["start"];
  }

  TempDir home_;
  TempDir sockets_;
  testing_support::RecordingApp app_;
  // The time given to the presence thread; atomic because the test moves it while the thread reads
  // it. 100 is the expected start time until a test changes it.
  std::atomic<std::int64_t> clock_{100};
  std::atomic<int> passes_{0};
  std::thread thread_;
};

TEST_F(PresenceThread, HandshakeThenActivityWithAStartTimeThatFollowsTheState) {
  PresencePeer peer(sockets_.path());
  start();
  // Two activities are awaited to show that an unchanged state is published again.
  ASSERT_TRUE(peer.wait_for(activities_at_least(2)));
  Frames first = peer.frames();
  ASSERT_EQ(first[0].opcode, presence::ipc::kHandshake);
  EXPECT_EQ(json::dump(first[0].body), R"({"v":1,"client_id":")" + std::string(config::discord_client_id) + R"("})");
  auto a = activities(first);
  EXPECT_EQ(details(a[0]), "В лаунчере");
  EXPECT_EQ(a[0].body["args"]["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(started(a[0]), 100);
  EXPECT_EQ(started(a[1]), 100);
  EXPECT_EQ(a[1].connection, 1);  // one connection, published again each pass

  // The same index keeps its start time; another one renews it.
  clock_ = 200;
  // A failed game without an update phase has index 0, the same as the stopped game before it.
  set_game(game::Phase::FAILED);
  std::size_t seen = a.size();
  // Two more are awaited because the next one may have gone out before the state changed.
  ASSERT_TRUE(peer.wait_for(activities_at_least(seen + 2)));
  EXPECT_EQ(started(activities(peer.frames()).back()), 100);

  clock_ = 300;
  set_game(game::Phase::STARTING, "DOWNLOADING");
  // back() needs at least one activity in the list, which the waits above have ensured.
  ASSERT_TRUE(peer.wait_for([](const Frames& f) { return details(activities(f).back()) == "Обновляет сборку"; }));
  EXPECT_EQ(started(activities(peer.frames()).back()), 300);

  clock_ = 400;
  set_game(game::Phase::RUNNING, "READY");
  ASSERT_TRUE(peer.wait_for([](const Frames& f) { return details(activities(f).back()) == "Игра запущена"; }));
  EXPECT_EQ(started(activities(peer.frames()).back()), 400);

  // The window gone: the activity is cleared and the connection closed.
  stop();
  ASSERT_TRUE(peer.wait_for([](const Frames& f) { return f.back().opcode == PresencePeer::kEnded; }));
  Frames last = peer.frames();
  // The end of the log is read backwards: the end mark, before it the close, before that the
  // clear. The size is checked first because the unsigned subtraction would wrap on a shorter
  // list.
  ASSERT_GE(last.size(), 3u);
  EXPECT_TRUE(testing_support::is_clear(last[last.size() - 3]));
  EXPECT_EQ(last[last.size() - 2].opcode, presence::ipc::kClose);
}

TEST_F(PresenceThread, SavingOffClearsAtOnceAndOnRepublishesWithAFreshStart) {
  PresencePeer peer(sockets_.path());
  start(std::chrono::minutes(10));  // only a wake-up can move the thread on
  ASSERT_TRUE(peer.wait_for(activities_at_least(1)));

  ASSERT_TRUE(presence::save_discord_presence(false));
  ASSERT_TRUE(peer.wait_for([](const Frames& f) { return f.back().opcode == PresencePeer::kEnded; }));
  Frames off = peer.frames();
  EXPECT_TRUE(testing_support::is_clear(off[off.size() - 3]));
  EXPECT_EQ(off[off.size() - 2].opcode, presence::ipc::kClose);

  // The clock moves while the presence is off, so a start time kept from before would still read
  // 100.
  clock_ = 500;
  ASSERT_TRUE(presence::save_discord_presence(true));
  // The count spans both connections: one activity from before the switch-off and one after it.
  ASSERT_TRUE(peer.wait_for(activities_at_least(2)));
  auto a = activities(peer.frames());
  EXPECT_EQ(a.back().connection, 2);
  EXPECT_EQ(started(a.back()), 500);  // the same index, but shown anew
}

TEST_F(PresenceThread, UnreadablePreferencePublishesNothing) {
  std::filesystem::create_directories(data_root(home_));
  testing_support::write_file(data_root(home_) / presence::kFileName, R"({"enabled":true,"extra":1})");
  PresencePeer peer(sockets_.path());
  start();
  // The peer is there from the first pass, so three passes give the thread enough chances to
  // connect. Not even a handshake may arrive.
  wait_passes(3);
  EXPECT_TRUE(peer.frames().empty());
}

TEST_F(PresenceThread, AFailedPublicationReconnectsOnTheNextPass) {
  // The three ways a publication can fail: an error reply, no reply until the 200 ms timeout, and
  // a connection closed by the peer.
  for (Reply reply : {Reply::Error, Reply::Silent, Reply::Hangup}) {
    SCOPED_TRACE(static_cast<int>(reply));
    // Each round has its own folder and peer, so the connection numbers start again at 1.
    TempDir folder;
    PresencePeer peer(folder.path());
    peer.script({reply});
    presence::Options o;
    o.folders = {folder.path()};
    o.enabled_interval = std::chrono::milliseconds(50);
    o.reply_timeout = std::chrono::milliseconds(200);
    *app_.window_open = true;
    // The flag was raised again because the round before lowered it to end its own thread.
    std::thread t = presence::spawn(presence::sources(app_), o);
    bool again = peer.wait_for([](const Frames& f) {
      auto a = activities(f);
      return !a.empty() && a.back().connection == 2;
    });
    *app_.window_open = false;
    // No save is needed to wake the thread here, since it sleeps for just 50 ms. The join comes
    // before the assertion so that a failure cannot leave the thread running.
    t.join();
    ASSERT_TRUE(again);
    Frames f = peer.frames();
    // The first connection ended (closed by us, or by the peer) before the second began.
    auto end1 = std::find_if(f.begin(), f.end(), [](const auto& r) { return r.connection == 1 && r.opcode == PresencePeer::kEnded; });
    auto hello2 = std::find_if(f.begin(), f.end(), [](const auto& r) { return r.connection == 2; });
    ASSERT_NE(end1, f.end());
    EXPECT_EQ(hello2->opcode, presence::ipc::kHandshake);
  }
}

// Runs a thread against `folder` until it publishes on a second connection to the peer
// there (or the wait gives up); the frames it saw, or none.
std::optional<Frames> second_connection(testing_support::RecordingApp& app, const TempDir& folder,
                                        PresencePeer& peer, std::function<void()> before_sleep = {}) {
  presence::Options o;
  o.folders = {folder.path()};
  o.enabled_interval = std::chrono::milliseconds(50);
  o.reply_timeout = std::chrono::milliseconds(200);
  o.before_sleep = std::move(before_sleep);
  *app.window_open = true;
  std::thread t = presence::spawn(presence::sources(app), o);
  bool again = peer.wait_for([](const Frames& f) {
    // An activity is required and not just a connection, so the second handshake must have been
    // accepted too.
    return std::any_of(f.begin(), f.end(), [](const auto& r) { return r.connection == 2 && testing_support::is_activity(r); });
  });
  *app.window_open = false;
  t.join();
  // Checked after the join, so the thread has ended whether or not the wait succeeded.
  if (!again) return std::nullopt;
  return peer.frames();
}

TEST_F(PresenceThread, AHandshakeReplyOfAnyShapeIsRefusedAndTheThreadConnectsAgain) {
  // An evt that is null, a number, an object, an array or absent, and a reply that is no object at
  // all. Reading such a value as a string could throw, and that must lead to a new connection and
  // not end the thread.
  const std::optional<json::Value> replies[] = {
      json::Value{{"cmd", "DISPATCH"}, {"evt", nullptr}},
      json::Value{{"cmd", "DISPATCH"}, {"evt", 7}},
      json::Value{{"cmd", "DISPATCH"}, {"evt", -1.5}},
      json::Value{{"cmd", "DISPATCH"}, {"evt", {{"name", "READY"}}}},
      json::Value{{"cmd", "DISPATCH"}, {"evt", {"READY"}}},
      json::Value{{"cmd", "DISPATCH"}},
      json::Value("READY"),
      std::nullopt,  // no reply at all
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply ? json::dump(*reply) : "no reply");
    TempDir folder;
    PresencePeer peer(folder.path());
    // One scripted reply covers the first handshake; the second has to succeed for
    // second_connection() to return frames.
    peer.script_handshakes({reply});
    auto frames = second_connection(app_, folder, peer);
    ASSERT_TRUE(frames);
    // Nothing was published on the connection whose handshake failed.
    EXPECT_TRUE(std::none_of(frames->begin(), frames->end(),
                             [](const auto& r) { return r.connection == 1 && testing_support::is_activity(r); }));
  }
}

TEST_F(PresenceThread, WhatAPassThrowsEndsItLikeAChatClientError) {
  TempDir folder;
  PresencePeer peer(folder.path());
  int sleeps = 0;
  // The hook runs at the end of a pass, after the publication, and throws the first time only.
  // Later passes go on normally, so a second connection shows that the thread survived.
  auto frames = second_connection(app_, folder, peer, [&sleeps] {
    if (++sleeps == 1) throw std::runtime_error("thrown by a pass");
  });
  ASSERT_TRUE(frames);
  // The first connection was published on, then closed before the second began.
  auto first = std::find_if(frames->begin(), frames->end(), [](const auto& r) { return testing_support::is_activity(r); });
  auto end1 = std::find_if(frames->begin(), frames->end(),
                           [](const auto& r) { return r.connection == 1 && r.opcode == PresencePeer::kEnded; });
  auto hello2 = std::find_if(frames->begin(), frames->end(), [](const auto& r) { return r.connection == 2; });
  ASSERT_NE(first, frames->end());
  EXPECT_EQ(first->connection, 1);
  ASSERT_NE(end1, frames->end());
  // Both iterators become positions in the log, which shows that the old connection had ended
  // before the new one opened.
  EXPECT_LT(end1 - frames->begin(), hello2 - frames->begin());
}

TEST_F(PresenceThread, WithoutAPeerItRetriesAndShowsTheStateStart) {
  start();
  wait_passes(3);  // no socket yet: each pass tries and fails
  // The passes without a peer have already noted the state at 100. Moving the clock before the
  // peer appears keeps the two moments apart: a start taken on connecting would read 900.
  clock_ = 900;
  PresencePeer peer(sockets_.path());
  ASSERT_TRUE(peer.wait_for(activities_at_least(1)));
  EXPECT_EQ(started(activities(peer.frames())[0]), 100);  // since the state began, not since connecting
}

}  // namespace
