// The device-trust flow against the fake backend over loopback, with the record in an
// in-memory store: what each operation sends, answers and leaves behind.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account.hpp"
#include "credential_store.hpp"
#include "credential_store/memory.hpp"
#include "device.hpp"
#include "game.hpp"
#include "support/backend/device_world.hpp"

namespace cs = credential_store;
namespace json = support::json;
using namespace testing_support;
using device::DeviceOperation;

namespace {

// gtest builds a new fixture for each test, so the log, the pending device, the kept record and
// the account name all start empty. Operations go through run(). A test then checks up to four
// places: the answer, the backend's request log, the store, and the name in game.
class DeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = fake.listen_http("backend");
    // The port is known once the backend listens, so the base URL cannot be a plain member
    // initializer.
    base = account::base_url("http://127.0.0.1:" + std::to_string(port) + "/").value();
    // This exact text keys the store item and is also written inside the record, so the helpers
    // and the expected records must share it.
    endpoint = base.text();
    runtime.store = &store;
  }

  // Runs one operation and checks that no secret of the world is in its answer.
  std::expected<json::Value, std::string> run(DeviceOperation op, std::optional<std::string> username = "alice",
                                              std::optional<std::string> password = "pw") {
    auto r = device::transition(runtime, game, base, op, username, password);
    if (!r) return std::unexpected(r.error());
    json::Value v = device::to_json(*r);
    std::string text = json::dump(v);
    // The secrets are read after the transition, so those of a device registered by this very call
    // are searched for too. Searching the dumped text finds a secret at any depth of the answer.
    // This has to be EXPECT, since gtest's ASSERT macros need a function returning void.
    for (const auto& s : world.issued_secrets()) EXPECT_EQ(text.find(s), std::string::npos) << text;
    return v;
  }

  std::optional<std::string> name() {
    std::lock_guard lock(game.account_mu);
    return game.account;
  }
  void sign_in_as(std::string n) {
    std::lock_guard lock(game.account_mu);
    game.account = std::move(n);
  }
  bool has_pending() {
    std::lock_guard lock(runtime.pending.mu);
    return runtime.pending.value.has_value();
  }
  std::optional<std::string> stored() { return store.value(cs::service(), cs::target(endpoint)); }
  std::optional<cs::StoredDevice> record() {
    // A failed read and an absent record both come out as nullopt here. Use stored() to see the
    // raw text when a record may not parse.
    auto r = cs::keychain::read(store, cs::target(endpoint));
    return r ? *r : std::nullopt;
  }
  // Writes straight to the store and past the device flow, so a test can keep a record that the
  // flow itself would reject.
  void plant(const cs::StoredDevice& r) { store.put(cs::service(), cs::target(endpoint), cs::serialize(r).value()); }

  // "METHOD path" of every request the backend saw.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : fake.log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // begin, trust, poll: a trusted device in the store.
  WorldDevice sign_in() {
    EXPECT_EQ(run(DeviceOperation::begin).value()["status"], 201);
    // Has to come between the two operations: a poll before it also answers 200, but with the
    // state PENDING and nothing stored.
    world.trust_all();
    EXPECT_EQ(run(DeviceOperation::poll).value()["status"], 200);
    return world.devices().back();
  }

  FakeBackend fake;
  // Takes fake in its initializer, so fake must stay declared above it.
  DeviceWorld world{fake};
  support::url::Url base;
  std::string endpoint;
  cs::MemoryStore store;
  // Points at store, which is declared earlier and therefore destroyed later. The pending device
  // and the gate live here, so a second runtime on the same store behaves like a restarted
  // program.
  device::DeviceRuntime runtime;
  game::GameRuntime game;
};

TEST_F(DeviceFlow, BeginPollTrustedKeepsTheDeviceAndSignsIn) {
  // A name left from before shows that begin signs the player out at once, not when the new device
  // is trusted.
  sign_in_as("someone");
  auto begun = run(DeviceOperation::begin).value();
  EXPECT_EQ(name(), std::nullopt);
  ASSERT_EQ(begun["status"], 201);
  // Two fields and no more: the device id, the credential and the polling token stay out of the
  // answer.
  ASSERT_EQ(begun["body"].size(), 2u);
  EXPECT_EQ(begun["body"].begin().key(), "expiresAt");
  EXPECT_EQ(begun["body"]["expiresAt"], "2026-12-15T12:00:00Z");
  EXPECT_TRUE(begun["body"]["telegramDeepLink"].get<std::string>().starts_with("https://t.me/"));

  auto reg = fake.log().at(0);
  // Compared as text, so the key order and the absence of spaces count as well.
  EXPECT_EQ(reg.body, R"({"label":"macOS Apple Silicon","password":"pw","username":"alice"})");
  EXPECT_EQ(reg.header("Cache-Control"), "no-store");
  EXPECT_EQ(reg.header("Content-Type"), "application/json");
  EXPECT_EQ(reg.header("Authorization"), "");

  auto pending = run(DeviceOperation::poll).value();
  EXPECT_EQ(json::dump(pending), R"({"status":200,"body":{"state":"PENDING"}})");
  EXPECT_TRUE(has_pending());
  // Until the player confirms, the device exists in memory alone; a poll that answers PENDING
  // writes nothing.
  EXPECT_EQ(stored(), std::nullopt);

  world.trust_all();
  auto trusted = run(DeviceOperation::poll).value();
  EXPECT_EQ(trusted["status"], 200);
  EXPECT_EQ(trusted["body"]["status"], "AUTHENTICATED");
  EXPECT_EQ(trusted["body"]["username"], "alice");
  EXPECT_EQ(name(), "alice");
  EXPECT_FALSE(has_pending());

  const WorldDevice d = world.devices().at(0);
  // The polling token is not part of the record; the credential is kept under the key "secret".
  // The comparison fixes the key order too.
  EXPECT_EQ(stored(), R"({"deviceId":")" + d.id + R"(","secret":")" + d.credential + R"(","endpoint":")" + endpoint +
                          R"(","revokePending":false})");
  auto log = fake.log();
  // Three operations make four requests: register, a poll, then a second poll that finds the
  // device trusted and goes on to authenticate within the same operation.
  ASSERT_EQ(log.size(), 4u);
  // The polling token is used to ask for the state, and the credential to authenticate. The two
  // must not be swapped.
  EXPECT_EQ(log[1].header("Authorization"), "Bearer " + d.polling_token);
  EXPECT_EQ(log[2].header("Authorization"), "Bearer " + d.polling_token);
  EXPECT_EQ(log[3].path, "/api/auth/devices/" + d.id + "/authenticate");
  EXPECT_EQ(log[3].header("Authorization"), "Bearer " + d.credential);
  EXPECT_FALSE(log[3].has_header("Content-Type"));  // no body, no media type
}

TEST_F(DeviceFlow, BeginAndPollRefusals) {
  EXPECT_EQ(run(DeviceOperation::poll).error(), "No pending device request");
  EXPECT_EQ(run(DeviceOperation::begin, std::nullopt).error(), "Missing username");
  EXPECT_EQ(run(DeviceOperation::begin, "alice", std::nullopt).error(), "Missing password");

  sign_in_as("someone");
  world.script({.register_reply = Reply::json(400, R"({"code":"BAD_CREDENTIALS"})")});
  EXPECT_EQ(json::dump(run(DeviceOperation::begin).value()), R"({"status":400,"body":{"code":"BAD_CREDENTIALS"}})");
  // The name is cleared even though the backend refused the registration.
  EXPECT_EQ(name(), std::nullopt);

  const std::string ok_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string tok(43, 't');
  // Each case breaks one rule of the reply: a credential of 42 characters instead of 43, a polling
  // token of 44 with "=" at the end, an id that is no UUID, a missing id, and an array where an
  // object belongs.
  for (const auto& bad : {
           R"({"deviceId":")" + ok_id + R"(","deviceCredential":")" + tok.substr(1) + R"(","pollingToken":")" + tok + "\"}",
           R"({"deviceId":")" + ok_id + R"(","deviceCredential":")" + tok + R"(","pollingToken":")" + tok + "=\"}",
           R"({"deviceId":"not-a-uuid","deviceCredential":")" + tok + R"(","pollingToken":")" + tok + "\"}",
           R"({"deviceCredential":")" + tok + R"(","pollingToken":")" + tok + "\"}",
           std::string("[]"),
       }) {
    world.script({.register_reply = Reply::json(201, bad)});
    // The status is 201 in all these cases, so it is the body check that refuses them, before
    // anything becomes pending.
    EXPECT_EQ(run(DeviceOperation::begin).error(), "Invalid device response") << bad;
    EXPECT_FALSE(has_pending());
  }

  // The page reads the expiry and link as the backend gave them, null when missing.
  world.script({.register_reply = Reply::json(201, R"({"deviceId":")" + ok_id + R"(","deviceCredential":")" + tok +
                                                        R"(","pollingToken":")" + tok + R"(","expiresAt":7})")});
  EXPECT_EQ(json::dump(run(DeviceOperation::begin).value()), R"({"status":201,"body":{"expiresAt":7,"telegramDeepLink":null}})");

  world.script({});
  ASSERT_TRUE(run(DeviceOperation::begin));
  world.trust_all();
  // The state request still reports the device as trusted; it is the authenticate call after it
  // that gets the 403.
  world.script({.authenticate_status = 403});
  EXPECT_EQ(run(DeviceOperation::poll).error(), "Device no longer trusted");
  EXPECT_TRUE(has_pending());
  EXPECT_EQ(name(), std::nullopt);
}

TEST_F(DeviceFlow, PollWhoseStoreWriteFailsKeepsThePendingDevice) {
  ASSERT_TRUE(run(DeviceOperation::begin));
  world.trust_all();
  store.force({.add = cs::Status::refused});
  EXPECT_EQ(run(DeviceOperation::poll).error(), "macOS Keychain write failed");
  // The pending device must outlive the failed write. Were it dropped, its credential would be
  // lost and the retry below would answer "No pending device request".
  EXPECT_TRUE(has_pending());
  EXPECT_EQ(name(), std::nullopt);
  store.force({});
  EXPECT_EQ(run(DeviceOperation::poll).value()["status"], 200);
}

TEST_F(DeviceFlow, RestoreAnswers) {
  EXPECT_EQ(json::dump(run(DeviceOperation::restore).value()), R"({"status":200,"body":null})");

  const WorldDevice d = sign_in();
  device::DeviceRuntime fresh;  // as after a restart
  fresh.store = &store;
  sign_in_as("stale");
  // Called directly because run() is tied to the fixture's own runtime. Restore needs neither
  // username nor password; the stored credential is enough.
  auto restored = device::transition(fresh, game, base, DeviceOperation::restore, std::nullopt, std::nullopt);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->body["username"], "alice");
  EXPECT_EQ(name(), "alice");
  EXPECT_EQ(fake.log().back().header("Authorization"), "Bearer " + d.credential);

  // Another status: passed on, the record stays, nobody is signed in.
  world.script({.authenticate_status = 500});
  EXPECT_EQ(json::dump(run(DeviceOperation::restore).value()), R"({"status":500,"body":{"code":"SCRIPTED"}})");
  EXPECT_EQ(name(), std::nullopt);
  EXPECT_TRUE(stored());

  // The backend no longer knows the device: the record goes.
  world.script({.authenticate_status = 404});
  EXPECT_EQ(json::dump(run(DeviceOperation::restore).value()), R"({"status":200,"body":null})");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DeviceFlow, RestoreRefusesAnAccountReplyThatFailsTheCheck) {
  // One fault per name: a capital letter, two characters, a hyphen, and 33 characters (26 letters
  // and 7 digits).
  for (const char* user : {"Alice", "al", "a-lice", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    // Backend, store and runtime are new for each name, so no device carries over; game is shared
    // with the fixture.
    FakeBackend other;
    DeviceWorld w(other, user);
    auto b = account::base_url("http://127.0.0.1:" + std::to_string(other.listen_http("b")) + "/").value();
    cs::MemoryStore s;
    device::DeviceRuntime rt;
    rt.store = &s;
    auto op = [&](DeviceOperation o) { return device::transition(rt, game, b, o, "u", "p"); };
    ASSERT_TRUE(op(DeviceOperation::begin));
    w.trust_all();
    // Poll reports the bad name with the same text as a 403, while restore below has its own text
    // for it.
    EXPECT_EQ(op(DeviceOperation::poll).error(), "Device no longer trusted") << user;
    // A record made while the name was valid, restored against a backend that now answers oddly.
    auto d = w.devices().back();
    s.put(cs::service(), cs::target(b.text()), cs::serialize({d.id, d.credential, b.text(), false}).value());
    EXPECT_EQ(op(DeviceOperation::restore).error(), "Invalid account response") << user;
    EXPECT_EQ(name(), std::nullopt);
  }
}

TEST_F(DeviceFlow, UnconfirmedRevocationBlocksBeginUntilConfirmed) {
  const WorldDevice d = sign_in();
  world.script({.revoke_status = 500});
  EXPECT_EQ(json::dump(run(DeviceOperation::logout).value()), R"({"status":200,"body":{"loggedOut":true}})");
  EXPECT_EQ(name(), std::nullopt);
  // The player is signed out locally whatever the backend says. The flagged record keeps the
  // credential, which a later revoke attempt needs.
  EXPECT_EQ(record()->revokePending, true);

  fake.clear_log();
  EXPECT_EQ(run(DeviceOperation::begin).error(), "Previous device revocation pending");
  // Begin tries the revoke again first, and when that gets another 500 it stops without
  // registering.
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/auth/devices/" + d.id + "/revoke"});

  // A revoke call that fails outright is the begin's error.
  world.script({});
  // Ten bytes of body are announced and two arrive, so the call has no usable reply at all. That
  // gives "Backend unavailable", where a complete reply with status 500 gives the pending text
  // above.
  fake.reply("POST", "/api/auth/devices/([^/]+)/revoke", [] {
    Reply r = Reply::json(200, "0123456789");
    r.cut_after = 2;  // the connection closes inside the body
    return r;
  }());
  EXPECT_EQ(run(DeviceOperation::begin).error(), "Backend unavailable");
  EXPECT_EQ(record()->revokePending, true);

  // A flagged record is only revoked by restore, never authenticated.
  fake.reply("POST", "/api/auth/devices/([^/]+)/revoke", Reply::status_only(204));
  fake.clear_log();
  EXPECT_EQ(json::dump(run(DeviceOperation::restore).value()), R"({"status":200,"body":null})");
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/auth/devices/" + d.id + "/revoke"});
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DeviceFlow, BeginGivesUpTheKeptDeviceBeforeRegistering) {
  const WorldDevice old = sign_in();
  fake.clear_log();
  ASSERT_EQ(run(DeviceOperation::begin).value()["status"], 201);
  // The order matters: the old credential is given up before a new device is registered.
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/auth/devices/" + old.id + "/revoke", "POST /api/auth/devices"}));
  EXPECT_EQ(fake.log()[0].header("Authorization"), "Bearer " + old.credential);
  EXPECT_FALSE(fake.log()[0].has_header("Content-Type"));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(world.devices()[0].revoked);
}

TEST_F(DeviceFlow, CancelAndLogout) {
  // Nothing pending: cancel leaves the player signed in; logout with nothing kept signs out.
  sign_in_as("alice");
  // With nothing pending the answer says "cancelled"; with a device to give up, as below, it says
  // "loggedOut".
  EXPECT_EQ(json::dump(run(DeviceOperation::cancel).value()), R"({"status":200,"body":{"cancelled":true}})");
  EXPECT_EQ(name(), "alice");
  EXPECT_EQ(json::dump(run(DeviceOperation::logout).value()), R"({"status":200,"body":{"loggedOut":true}})");
  EXPECT_EQ(name(), std::nullopt);
  EXPECT_TRUE(fake.log().empty());

  // A pending device is flagged in the store, revoked, then removed.
  ASSERT_TRUE(run(DeviceOperation::begin));
  const WorldDevice d = world.devices().back();
  // The refused revoke leaves the flagged record in the store, where the test can look at it.
  world.script({.revoke_status = 500});
  EXPECT_EQ(json::dump(run(DeviceOperation::cancel).value()), R"({"status":200,"body":{"loggedOut":true}})");
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(*record(), (cs::StoredDevice{d.id, d.credential, endpoint, true}));
  world.script({});
  EXPECT_EQ(json::dump(run(DeviceOperation::logout).value()), R"({"status":200,"body":{"loggedOut":true}})");
  EXPECT_EQ(stored(), std::nullopt);

  // A flag that cannot be written ends the operation with the store's text.
  ASSERT_TRUE(run(DeviceOperation::begin));
  store.force({.add = cs::Status::refused});
  EXPECT_EQ(run(DeviceOperation::cancel).error(), "macOS Keychain write failed");
}

TEST_F(DeviceFlow, InvalidKeptRecordStopsEveryOperationAndStays) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The faults are a secret of 42 characters, an endpoint other than the one the item is kept
  // under, and an id that is no UUID. The last is flagged, so a pending revocation does not skip
  // the check.
  for (const cs::StoredDevice& bad : {cs::StoredDevice{id, std::string(42, 's'), endpoint, false},
                                      cs::StoredDevice{id, std::string(43, 's'), "http://127.0.0.1:1/", false},
                                      cs::StoredDevice{"device-1", std::string(43, 's'), endpoint, true}}) {
    plant(bad);
    const auto before = stored();
    for (auto op : {DeviceOperation::begin, DeviceOperation::restore, DeviceOperation::logout})
      EXPECT_EQ(run(op).error(), "Invalid secure credential");
    EXPECT_EQ(stored(), before);
  }
  store.put(cs::service(), cs::target(endpoint), std::string(2561, ' '));
  EXPECT_EQ(run(DeviceOperation::restore).error(), "Invalid secure credential");
  // A store that cannot be read is told apart from a record that is wrong.
  store.force({.copy = cs::Status::unavailable});
  EXPECT_EQ(run(DeviceOperation::restore).error(), "macOS Keychain unavailable");
  // The record is checked before the network is used, so none of the operations above sent a
  // request.
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(DeviceFlow, RepliesOverTheCapAreRefused) {
  ASSERT_TRUE(run(DeviceOperation::begin));
  const WorldDevice d = world.devices().back();
  // A JSON string body of exactly the cap, then one byte more.
  std::string body = "\"" + std::string(device::kMaxReply - 2, 'x') + "\"";
  fake.reply("GET", "/api/auth/devices/" + d.id, Reply::json(200, body));
  EXPECT_EQ(run(DeviceOperation::poll).value()["body"].get<std::string>().size(), device::kMaxReply - 2);
  // A trailing space is still valid JSON, so the length alone causes the refusal.
  fake.reply("GET", "/api/auth/devices/" + d.id, Reply::json(200, body + " "));
  EXPECT_EQ(run(DeviceOperation::poll).error(), "Invalid Backend response");
  fake.reply("GET", "/api/auth/devices/" + d.id, Reply::json(200, "not json"));
  // A body within the cap that does not parse is no error: the status is passed on with null.
  EXPECT_EQ(json::dump(run(DeviceOperation::poll).value()), R"({"status":200,"body":null})");
}

TEST_F(DeviceFlow, CancelWaitsForARunningBeginThenGivesItsDeviceUp) {
  auto hold = std::make_shared<Hold>();
  world.script({.register_hold = hold});
  auto begin = std::async(std::launch::async, [&] { return run(DeviceOperation::begin); });
  // Begin must be inside its register call, and so own the gate, before cancel starts. Otherwise
  // cancel could run first and find nothing pending.
  ASSERT_TRUE(hold->wait_held());
  auto cancel = std::async(std::launch::async, [&] { return run(DeviceOperation::cancel); });
  // Waits at most 1000 times 5 ms, about 5 seconds, for the cancel to reach the gate.
  for (int i = 0; i < 1000 && runtime.gate.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runtime.gate.waiting(), 1u);  // the cancel waits its turn at the gate
  EXPECT_EQ(cancel.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before begin.get(), which would otherwise wait for a reply that is still held back.
  hold->release();
  EXPECT_EQ(begin.get().value()["status"], 201);
  // "loggedOut" instead of "cancelled" shows that cancel found the device begin had just
  // registered.
  EXPECT_EQ(json::dump(cancel.get().value()), R"({"status":200,"body":{"loggedOut":true}})");
  const WorldDevice d = world.devices().back();
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/auth/devices", "POST /api/auth/devices/" + d.id + "/revoke"}));
  EXPECT_EQ(fake.log().back().header("Authorization"), "Bearer " + d.credential);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(has_pending());
}

}  // namespace
