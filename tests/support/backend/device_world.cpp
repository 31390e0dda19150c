/*
 * Models a player's devices behind a FakeBackend: registering yields a pending device, polling
 * reports its state, and once trusted it can authenticate, read a profile and obtain a capability,
 * which in turn opens a game session. The routes hold the shared State, not the DeviceWorld, so
 * they go on working after that object is gone. A handler locks the state and, where the script
 * has an answer for it, prefers that to the model. The accessors take the same lock, so a test may
 * read or change the model while requests arrive.
 */
#include "support/backend/device_world.hpp"

#include <sodium.h>

#include <algorithm>

#include "game.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

namespace testing_support {
namespace json = support::json;

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // The encoded length includes the terminating zero, 43 characters and 1, so the buffer can be
  // returned as a C string.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

std::string bearer_of(const RecordedRequest& r) {
  std::string h = r.header("Authorization");
  // The header name is matched in any case, but the scheme must be spelled "Bearer " exactly;
  // otherwise the result is empty, as for a missing header.
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

namespace {

// The player's game profile name: "cs" and 14 lower-case hexadecimal digits.
std::string join_name_of(const std::string& platform_user_id) {
  // The name depends on the id alone, so it stays the same across calls. 2 and 14 characters make
  // 16, the longest name Minecraft allows.
  return "cs" + support::crypto::sha256_hex(platform_user_id).substr(0, 14);
}

}  // namespace

std::string capability_body(const std::string& bearer, const std::string& username, const std::string& join_name,
                            const std::string& current_name) {
  json::Value profile = json::Value::object();
  // The UUID follows from the join name, not from the current name, so a different current name
  // leaves the identity as it was.
  profile["minecraftUuid"] = game::offline_uuid(join_name);
  profile["joinName"] = join_name;
  profile["currentName"] = current_name;
  json::Value body = json::Value::object();
  body["bearer"] = bearer;
  body["username"] = username;
  body["profile"] = profile;
  return json::dump(body);
}

DeviceWorld::DeviceWorld(FakeBackend& fake, std::string username) : state_(std::make_shared<State>()) {
  state_->username = std::move(username);
  state_->platform_user_id = support::uuid::v4();
  auto state = state_;

  fake.route("POST", "/api/auth/devices", [state](const RecordedRequest&, const std::smatch&) {
    std::lock_guard lock(state->mu);
    // A scripted reply returns before a device is stored, so devices() does not grow. It also
    // skips register_hold, which applies to the model's own 201.
    if (state->script.register_reply) return *state->script.register_reply;
    WorldDevice d{support::uuid::v4(), random_token(), random_token()};
    state->devices.push_back(d);
    json::Value body = json::Value::object();
    body["deviceId"] = d.id;
    body["deviceCredential"] = d.credential;
    body["pollingToken"] = d.polling_token;
    body["expiresAt"] = "2026-12-15T12:00:00Z";
    body["telegramDeepLink"] = "https://t.me/brantover_test_bot?start=d_" + random_token();
    Reply reply = Reply::json(201, json::dump(body));
    // The hold is only attached here; the backend waits on it after this handler has returned and
    // freed the lock. The device is already stored by then, so a test can see or trust it while
    // the 201 is still held.
    reply.hold = state->script.register_hold;
    return reply;
  });

  fake.route("GET", "/api/auth/devices/([^/]+)", [state](const RecordedRequest& r, const std::smatch& m) {
    std::lock_guard lock(state->mu);
    // Polling is authorised by the polling token, whereas the other device routes ask for the
    // credential. A wrong id, a wrong token and a revoked device give the same 401.
    for (const auto& d : state->devices)
      if (d.id == m[1].str() && d.polling_token == bearer_of(r) && !d.revoked)
        return Reply::json(200, json::dump(json::Value{{"state", d.state}}));
    return Reply::json(401, R"({"code":"UNAUTHORIZED"})");
  });

  fake.route("POST", "/api/auth/devices/([^/]+)/authenticate", [state](const RecordedRequest& r, const std::smatch& m) {
    std::lock_guard lock(state->mu);
    if (state->script.authenticate_status) return Reply::json(*state->script.authenticate_status, R"({"code":"SCRIPTED"})");
    for (const auto& d : state->devices) {
      // An unknown id, a wrong credential and a revoked device fall through to the 404 below; 403
      // is kept for a matching device that is not trusted yet.
      if (d.id != m[1].str() || d.credential != bearer_of(r) || d.revoked) continue;
      if (d.state != "TRUSTED") return Reply::json(403, R"({"code":"DEVICE_NOT_TRUSTED"})");
      json::Value body = json::Value::object();
      body["status"] = "AUTHENTICATED";
      body["platformUserId"] = state->platform_user_id;
      body["username"] = state->username;
      return Reply::json(200, json::dump(body));
    }
    return Reply::json(404, R"({"code":"DEVICE_NOT_FOUND"})");
  });

  fake.route("POST", "/api/auth/devices/([^/]+)/game-session-capability",
             [state](const RecordedRequest& r, const std::smatch& m) {
    std::lock_guard lock(state->mu);
    if (state->script.capability_reply) return *state->script.capability_reply;
    for (const auto& d : state->devices) {
      if (d.id != m[1].str() || d.credential != bearer_of(r) || d.revoked) continue;
      if (d.state != "TRUSTED") return Reply::json(403, R"({"code":"DEVICE_NOT_TRUSTED"})");
      std::string bearer = support::uuid::v4() + "." + random_token();
      // The bearer is remembered because the game-session route accepts only those found in this
      // list.
      state->capabilities.push_back(bearer);
      return Reply::json(200, capability_body(bearer, state->username, join_name_of(state->platform_user_id),
                                              state->username));
    }
    return Reply::json(401, R"({"code":"UNAUTHORIZED"})");
  });

  // A session for a sign-in request, to the holder of an issued capability.
  fake.route("POST", "/api/game-sessions", [state](const RecordedRequest& r, const std::smatch&) {
    std::lock_guard lock(state->mu);
    if (state->script.session_reply) return *state->script.session_reply;
    const auto& issued = state->capabilities;
    // The capability is looked up but not removed, so one bearer can open several sessions.
    if (std::find(issued.begin(), issued.end(), bearer_of(r)) == issued.end())
      return Reply::json(401, R"({"code":"UNAUTHORIZED"})");
    auto challenge = json::parse(r.body);
    // Only the shape is checked: an object with exactly four members, whatever their names.
    if (!challenge || !challenge->is_object() || challenge->size() != 4)
      return Reply::json(400, R"({"code":"BAD_REQUEST"})");
    Session s{support::uuid::v4(), random_token()};
    state->sessions.push_back(s);
    return Reply::json(200, json::dump(json::Value{{"gameSessionId", s.game_session_id}, {"secret", s.secret}}));
  });

  fake.route("POST", "/api/auth/devices/([^/]+)/revoke", [state](const RecordedRequest& r, const std::smatch& m) {
    std::lock_guard lock(state->mu);
    if (state->script.revoke_status) return Reply::status_only(*state->script.revoke_status);
    for (auto& d : state->devices) {
      if (d.id != m[1].str() || d.credential != bearer_of(r) || d.revoked) continue;
      // The device stays in the list, so devices() still shows it, but the routes that look for it
      // pass over it from now on; revoking it again gives 404.
      d.revoked = true;
      return Reply::status_only(204);
    }
    return Reply::status_only(404);
  });

  fake.route("GET", "/api/auth/devices/([^/]+)/profile", [state](const RecordedRequest& r, const std::smatch& m) {
    std::lock_guard lock(state->mu);
    // The refusal is the starting value, not an early return, so that a scripted reply and the
    // hold below also apply when no device matches. An untrusted device gets this 401 as well, not
    // a 403.
    Reply reply = Reply::json(401, R"({"code":"UNAUTHORIZED"})");
    for (const auto& d : state->devices) {
      if (d.id != m[1].str() || d.credential != bearer_of(r) || d.revoked || d.state != "TRUSTED") continue;
      json::Value body = json::Value::object();
      body["username"] = state->username;
      body["uuid"] = state->platform_user_id;
      if (state->script.skin_url) body["skinUrl"] = *state->script.skin_url;
      // These members are added last, so one named username, uuid or skinUrl replaces the model's
      // value. Text that is not a JSON object adds nothing.
      if (auto more = json::parse(state->script.profile_fields); more && more->is_object())
        for (const auto& [key, value] : more->items()) body[key] = value;
      reply = Reply::json(200, json::dump(body));
    }
    if (state->script.profile_reply) reply = *state->script.profile_reply;
    // Set after the scripted reply, so profile_hold takes the place of a hold which that reply
    // brought along, even when profile_hold is null.
    reply.hold = state->script.profile_hold;
    return reply;
  });
}

void DeviceWorld::trust_all() {
  std::lock_guard lock(state_->mu);
  // Refused and revoked devices are marked too, but a revoked one is still turned away, since the
  // routes test that flag separately.
  for (auto& d : state_->devices) d.state = "TRUSTED";
}

std::vector<WorldDevice> DeviceWorld::devices() const {
  std::lock_guard lock(state_->mu);
  return state_->devices;
}

// Lists the credential and polling token of each device in turn, then the capabilities, then the
// session secrets. The tokens inside Telegram links are not stored and so do not appear.
std::vector<std::string> DeviceWorld::issued_secrets() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& d : state_->devices) {
    out.push_back(d.credential);
    out.push_back(d.polling_token);
  }
  out.insert(out.end(), state_->capabilities.begin(), state_->capabilities.end());
  for (const auto& s : state_->sessions) out.push_back(s.secret);
  return out;
}

std::string DeviceWorld::join_name() const {
  std::lock_guard lock(state_->mu);
  return join_name_of(state_->platform_user_id);
}

WorldDevice DeviceWorld::add_trusted() {
  std::lock_guard lock(state_->mu);
  WorldDevice d{support::uuid::v4(), random_token(), random_token(), "TRUSTED"};
  state_->devices.push_back(d);
  return d;
}

std::vector<std::string> DeviceWorld::capabilities() const {
  std::lock_guard lock(state_->mu);
  return state_->capabilities;
}

std::vector<DeviceWorld::Session> DeviceWorld::sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

// The script is replaced as a whole: a field left out of the new one goes back to its default,
// even if an earlier script had set it.
void DeviceWorld::script(const Script& script) {
  std::lock_guard lock(state_->mu);
  state_->script = script;
}

void install_demo_devices(FakeBackend& fake, const std::string& skin_url) {
  // The demo's player confirms in Telegram at once: every poll finds the device trusted.
  auto world = std::make_shared<DeviceWorld>(fake, "demo_player");
  world->script({.skin_url = skin_url,
                 .profile_fields = R"({"registeredAt":"2026-10-04T17:20:00Z","city":"Новый Брант","role":"ENGINEER",)"
                                   R"("cityState":"CURRENT","playTicks":1620000,"cityObservedAt":"2026-12-01T18:05:00Z"})"});
  // Added after the constructor's poll route, so this one wins, as the backend tries the newest
  // route first. Its capture of world keeps the DeviceWorld alive for trust_all().
  fake.route("GET", "/api/auth/devices/([^/]+)", [world](const RecordedRequest&, const std::smatch&) {
    world->trust_all();
    return Reply::json(200, R"({"state":"TRUSTED"})");
  });
}

}  // namespace testing_support
