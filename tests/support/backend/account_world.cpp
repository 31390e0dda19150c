/*
 * Answers registration and password-login requests from a small in-memory model, and builds and
 * serves skin images for the texture host. A registration gets an id and a polling token, and
 * polling or restarting it needs both; login is checked against the one account given to the
 * constructor, not against registrations. The handlers share a State under its mutex and co-own it
 * with the AccountWorld, so the routes outlive that object.
 */
#include "support/backend/account_world.hpp"

#include <algorithm>

#include "support/backend/device_world.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

namespace testing_support {
namespace json = support::json;

namespace {

json::Value registration_body(const WorldRegistration& r) {
  json::Value body = json::Value::object();
  body["registrationId"] = r.id;
  body["pollingToken"] = r.polling_token;
  body["status"] = "PENDING_TELEGRAM";
  body["telegramDeepLink"] = "https://t.me/brantover_test_bot?start=r_" + random_token();
  body["expiresAt"] = "2026-12-15T12:00:00Z";
  return body;
}

// The credentials of a request body, or an empty name when there are none.
std::pair<std::string, std::string> credentials(const RecordedRequest& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object() || !(*body)["username"].is_string() || !(*body)["password"].is_string()) return {};
  return {(*body)["username"].get<std::string>(), (*body)["password"].get<std::string>()};
}

}  // namespace

AccountWorld::AccountWorld(FakeBackend& fake, std::string username, std::string password)
    : state_(std::make_shared<State>()) {
  state_->username = std::move(username);
  state_->password = std::move(password);
  auto state = state_;

  fake.route("POST", "/api/registrations", [state](const RecordedRequest& r, const std::smatch&) {
    auto [name, password] = credentials(r);
    // An empty name stands for a bad body here, so a request whose username is an empty string is
    // refused too. The password has to be a string but is not kept.
    if (name.empty()) return Reply::json(400, R"({"code":"INVALID_REQUEST"})");
    std::lock_guard lock(state->mu);
    WorldRegistration reg{support::uuid::v4(), random_token(), name};
    state->registrations.push_back(reg);
    return Reply::json(201, json::dump(registration_body(reg)));
  });

  // The pointer leads into the registrations vector, which a new registration may reallocate, so
  // callers lock the state before find() and use the result only while they hold the lock.
  auto find = [state](const RecordedRequest& r, const std::string& id) -> WorldRegistration* {
    for (auto& reg : state->registrations)
      if (reg.id == id && reg.polling_token == bearer_of(r)) return &reg;
    return nullptr;
  };
  fake.route("GET", "/api/registrations/([^/]+)", [state, find](const RecordedRequest& r, const std::smatch& m) {
    std::lock_guard lock(state->mu);
    const WorldRegistration* reg = find(r, m[1].str());
    if (!reg) return Reply::json(401, R"({"code":"UNAUTHORIZED"})");
    return Reply::json(200, json::dump(json::Value{{"registrationId", reg->id}, {"status", "PENDING_TELEGRAM"}}));
  });
  fake.route("POST", "/api/registrations/([^/]+)/restart",
             [state, find](const RecordedRequest& r, const std::smatch& m) {
               std::lock_guard lock(state->mu);
               WorldRegistration* reg = find(r, m[1].str());
               if (!reg) return Reply::json(401, R"({"code":"UNAUTHORIZED"})");
               // A restart keeps the id and polling token; only the deep link differs, because
               // registration_body() draws a new token for it.
               ++reg->restarts;
               return Reply::json(200, json::dump(registration_body(*reg)));
             });

  fake.route("POST", "/api/auth/login", [state](const RecordedRequest& r, const std::smatch&) {
    auto [name, password] = credentials(r);
    std::lock_guard lock(state->mu);
    if (name != state->username || password != state->password)
      return Reply::json(401, R"({"code":"INVALID_LOGIN"})");
    return Reply::json(200, json::dump(json::Value{{"status", "AUTHENTICATED"}, {"username", name}}));
  });
}

std::vector<WorldRegistration> AccountWorld::registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}

std::string skin_png(std::uint32_t width, std::uint32_t height, std::size_t size) {
  // The length 16 is spelled out because the literal contains zero bytes: 8 of signature, 4 of
  // chunk length (13) and 4 of chunk type.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
  // With width and height the header takes 24 bytes; a smaller size leaves it whole instead of
  // cutting it.
  bytes.resize(std::max(size, bytes.size()), '\0');
  return bytes;
}

void serve_texture(FakeBackend& fake, const std::string& key, std::string bytes) {
  Reply reply = Reply::json(200, std::move(bytes));
  reply.content_type = "image/png";
  fake.reply("GET", "/texture/" + key, reply);
}

}  // namespace testing_support
