// device_request through build/brantover-commands, against the fake backend on the
// driver's port and the real keyring of the run (support/with-keyring), looked at
// with secret-tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "credential_store.hpp"
#include "support/backend/device_world.hpp"
#include "support/driver.hpp"
#include "support/keyring.hpp"

namespace cs = credential_store;
namespace json = support::json;
using namespace testing_support;

namespace {

const std::string kEndpoint = "http://127.0.0.1:" + std::to_string(BRANTOVER_TEST_API_PORT) + "/";

json::Value request(const std::string& op, int id = 1) {
  json::Value args = json::Value::object();
  args["operation"] = op;
  if (op == "begin") {
    args["username"] = "alice";
    args["password"] = "correct horse";
  }
  return json::Value{{"id", id}, {"cmd", "device_request"}, {"args", args}};
}

class DeviceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    fake.listen_http("backend", "127.0.0.1", BRANTOVER_TEST_API_PORT);
  }

  // One driver process; every answer is checked for the world's secrets.
  DriverRun drive(const std::vector<json::Value>& requests, const DriverOptions& options = {}) {
    DriverRun run = run_driver(requests, options);
    expect_no_secrets(run);
    return run;
  }
  json::Value answer(const std::string& op, const DriverOptions& options = {}) {
    auto answers = drive({request(op)}, options).answers();
    EXPECT_EQ(answers.size(), 1u);
    json::Value a = answers.at(0);
    a.erase("id");
    return a;
  }
  void expect_no_secrets(const DriverRun& run) {
    for (const auto& s : world.issued_secrets()) EXPECT_EQ(run.stdout_text.find(s), std::string::npos);
  }

  std::optional<std::string> item() { return keyring_lookup(service, account); }
  std::string compact(const WorldDevice& d, bool flagged) {
    return R"({"deviceId":")" + d.id + R"(","secret":")" + d.credential + R"(","endpoint":")" + kEndpoint +
           R"(","revokePending":)" + (flagged ? "true" : "false") + "}";
  }
  // The device calls the backend saw (the port is fixed, so other suites' requests could
  // land here when several test runs share the machine).
  std::vector<RecordedRequest> device_log() {
    std::vector<RecordedRequest> out;
    for (const auto& r : fake.log())
      if (r.path.starts_with("/api/auth/devices")) out.push_back(r);
    return out;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : device_log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // begin, then (once the player "confirmed" in Telegram) poll, in one driver process:
  // the pending device lives in its memory.
  // Waits until the backend has registered a device beyond the first `before`.
  void wait_registered(std::size_t before) {
    for (int i = 0; i < 1000 && world.devices().size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(world.devices().size(), before) << "begin never registered a device";
  }

  DriverRun sign_in() {
    const std::size_t before = world.devices().size();
    DriverSession session({});
    session.send(request("begin", 1));
    wait_registered(before);
    world.trust_all();
    session.send(request("poll", 2));
    DriverRun run = session.finish();
    expect_no_secrets(run);
    return run;
  }

  FakeBackend fake;
  DeviceWorld world{fake};
  std::string service = cs::service();
  std::string account = cs::target(kEndpoint);
};

TEST_F(DeviceCommand, SignInKeepsTheCompactRecordAndNeverShowsTheSecrets) {
  // The poll goes out once begin holds the device gate (its register call has arrived);
  // two task commands sent at once may otherwise start in either order.
  const std::size_t before = world.devices().size();
  DriverSession session({});
  session.send(request("begin", 1));
  wait_registered(before);
  session.send(request("poll", 2));
  DriverRun run = session.finish();
  expect_no_secrets(run);
  ASSERT_EQ(run.answers().size(), 2u);
  json::Value begun = run.answers()[0]["ok"];
  EXPECT_EQ(begun["status"], 201);
  std::vector<std::string> keys;
  for (const auto& [k, v] : begun["body"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"expiresAt", "telegramDeepLink"}));
  EXPECT_EQ(json::dump(run.answers()[1]), R"({"id":2,"ok":{"status":200,"body":{"state":"PENDING"}}})");
  EXPECT_EQ(item(), std::nullopt);

  auto second = sign_in();
  ASSERT_EQ(second.answers().size(), 2u);
  json::Value trusted = second.answers()[1]["ok"];
  EXPECT_EQ(trusted["status"], 200);
  EXPECT_EQ(trusted["body"]["username"], "alice");
  EXPECT_EQ(item(), compact(world.devices().back(), false));
}

TEST_F(DeviceCommand, RestoreInANewProcessAndForgetTheDeviceTheBackendDropped) {
  sign_in();
  const WorldDevice d = world.devices().back();
  ASSERT_EQ(item(), compact(d, false));

  fake.clear_log();
  json::Value restored = answer("restore");
  EXPECT_EQ(restored["ok"]["status"], 200);
  EXPECT_EQ(restored["ok"]["body"]["username"], "alice");
  ASSERT_EQ(calls(), std::vector<std::string>{"POST /api/auth/devices/" + d.id + "/authenticate"});
  EXPECT_EQ(device_log()[0].header("Authorization"), "Bearer " + d.credential);

  world.script({.authenticate_status = 404});
  EXPECT_EQ(json::dump(answer("restore")), R"({"ok":{"status":200,"body":null}})");
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(DeviceCommand, FailedRevokeFlagsTheRecordAndBlocksTheNextBegin) {
  sign_in();
  const WorldDevice d = world.devices().back();

  world.script({.revoke_status = 500});
  EXPECT_EQ(json::dump(answer("logout")), R"({"ok":{"status":200,"body":{"loggedOut":true}}})");
  EXPECT_EQ(item(), compact(d, true));

  fake.clear_log();
  EXPECT_EQ(json::dump(answer("begin")), R"({"err":"Previous device revocation pending"})");
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/auth/devices/" + d.id + "/revoke"});
  EXPECT_EQ(item(), compact(d, true));

  world.script({});
  EXPECT_EQ(json::dump(answer("restore")), R"({"ok":{"status":200,"body":null}})");
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(DeviceCommand, CancelDuringAHeldRegisterWaitsThenRevokesTheNewDevice) {
  auto hold = std::make_shared<Hold>();
  world.script({.register_hold = hold});
  DriverSession session({});
  session.send(request("begin", 1));
  ASSERT_TRUE(hold->wait_held());
  // Whether the cancel is already waiting at the gate or arrives after begin, it comes
  // second and gives up the new device (the wait itself is seen in the flow's own test).
  session.send(request("cancel", 2));
  hold->release();
  auto run = session.finish();
  expect_no_secrets(run);
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["ok"]["status"], 201);
  EXPECT_EQ(json::dump(answers[1]), R"({"id":2,"ok":{"status":200,"body":{"loggedOut":true}}})");
  const WorldDevice d = world.devices().back();
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/auth/devices", "POST /api/auth/devices/" + d.id + "/revoke"}));
  EXPECT_EQ(device_log().back().header("Authorization"), "Bearer " + d.credential);
  EXPECT_TRUE(world.devices().back().revoked);
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(DeviceCommand, UnreadableItemsAreReportedAndLeftAlone) {
  const std::string byte_order_mark =
      "\xEF\xBB\xBF" + compact(WorldDevice{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", std::string(43, 'S'), "", "PENDING", false}, false);
  for (const std::string& planted : {std::string(2561, ' '), std::string("{\"deviceId\":"), byte_order_mark}) {
    keyring_plant(service, account, planted);
    EXPECT_EQ(json::dump(answer("restore")), R"({"err":"Invalid secure credential"})");
    EXPECT_EQ(item(), planted);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(DeviceCommand, NoSecretServiceOnTheBusIsUnavailable) {
  EmptyBus bus;
  for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent/bus")}) {
    DriverOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    EXPECT_EQ(json::dump(answer("restore", options)), R"({"err":"macOS Keychain unavailable"})");
    EXPECT_EQ(json::dump(answer("begin", options)), R"({"err":"macOS Keychain unavailable"})");
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// Last in this file: it restarts the keyring daemon.
TEST_F(DeviceCommand, LockedKeyringIsUnavailableAndNothingIsSent) {
  WorldDevice d{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", std::string(43, 'k'), std::string(43, 'p')};
  keyring_plant(service, account, compact(d, false));
  keyring_lock();
  EXPECT_EQ(json::dump(answer("restore")), R"({"err":"macOS Keychain unavailable"})");
  EXPECT_EQ(calls(), std::vector<std::string>{});
  keyring_unlock();
  EXPECT_EQ(item(), compact(d, false));
}

}  // namespace
