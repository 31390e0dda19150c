/*
 * Signs a player in through a device that the backend trusts, and gives such a device up again.
 * device_request checks the base address and calls transition, which waits its turn at the gate
 * and runs one Flow method to the end, so operations on one runtime do not interleave. A new
 * device sits in the in-memory pending slot until poll has authenticated it; then it moves to the
 * secret store and the player name is set. The state mutexes are held for copies and updates, not
 * during network calls, which all go through wire.
 */
#include "device.hpp"

#include "account.hpp"
#include "build_settings.hpp"
#include "game.hpp"
#include "network.hpp"
#include "support/uuid.hpp"
#include "support/wipe.hpp"

namespace device {
namespace json = support::json;
namespace keychain = credential_store::keychain;
using credential_store::StoredDevice;
using support::url::Url;

namespace {

constexpr std::string_view kDevicesPath = "/api/auth/devices";

// The id is inserted as it stands, so it must be checked beforehand: begin parses the one the
// backend sends, and valid_stored parses a kept one.
std::string device_path(std::string_view id, std::string_view action = {}) {
  std::string path = std::string(kDevicesPath) + "/" + std::string(id);
  if (!action.empty()) path += "/" + std::string(action);
  return path;
}

DeviceResponse reply(std::uint16_t status, json::Value body) { return DeviceResponse{status, std::move(body)}; }

json::Value flag_body(const char* key) {
  json::Value v = json::Value::object();
  v[key] = true;
  return v;
}

// The polling token is left out: it serves only while the device is pending and is not part of the
// stored record.
StoredDevice record_of(const Pending& p) { return StoredDevice{p.deviceId, p.secret, p.endpoint, p.revokePending}; }

// One operation's view of the shared state and the store.
class Flow {
 public:
  // `base` is kept by reference and must outlive the Flow. endpoint_ is built from it and account_
  // from endpoint_, so those members must stay declared in this order.
  Flow(DeviceRuntime& runtime, game::GameRuntime& game, const Url& base)
      : runtime_(runtime),
        game_(game),
        base_(base),
        endpoint_(base.text()),
        account_(credential_store::target(endpoint_)) {}

  std::expected<DeviceResponse, std::string> begin(const std::optional<std::string>& username,
                                                   const std::optional<std::string>& password);
  std::expected<DeviceResponse, std::string> poll();
  std::expected<DeviceResponse, std::string> restore();
  std::expected<DeviceResponse, std::string> logout(bool cancel);

 private:
  // ---- shared state: held only for a copy or an update ----
  void set_name(std::optional<std::string> name) {
    std::lock_guard lock(game_.account_mu);
    game_.account = std::move(name);
  }
  void clear_name() { set_name(std::nullopt); }

  std::optional<Pending> take_pending() {
    std::lock_guard lock(runtime_.pending.mu);
    std::optional<Pending> out = std::move(runtime_.pending.value);
    // A moved-from optional still reports a value, so the slot has to be emptied explicitly.
    runtime_.pending.value.reset();
    return out;
  }
  // Returning a copy lets poll make its network calls without the lock, and leaves the slot filled
  // if they fail.
  std::optional<Pending> copy_pending() {
    std::lock_guard lock(runtime_.pending.mu);
    return runtime_.pending.value;
  }
  void store_pending(Pending p) {
    std::lock_guard lock(runtime_.pending.mu);
    runtime_.pending.value = std::move(p);
  }

  // ---- store ----
  std::expected<std::optional<StoredDevice>, std::string> read() { return keychain::read(*runtime_.store, account_); }
  std::expected<void, std::string> write(const StoredDevice& r) { return keychain::write(*runtime_.store, account_, r); }
  std::expected<void, std::string> remove() { return keychain::remove(*runtime_.store, account_); }

  // ---- backend ----
  std::expected<DeviceResponse, std::string> authenticate(const std::string& id, const std::string& secret) {
    // The device secret itself is the bearer token; no body is sent.
    return wire(base_, device_path(id, "authenticate"), Method::POST, secret, std::nullopt);
  }

  // Flags the device in the store, revokes it, and removes the item once the backend
  // confirms. The outer error is the store's (the operation ends with it); the inner
  // result is what the revocation gave.
  using Revoked = std::expected<Revocation, std::string>;
  std::expected<Revoked, std::string> give_up(StoredDevice device) {
    device.revokePending = true;
    // The flag is stored before the network call, so if the process stops or the backend cannot be
    // reached, the record still shows that a revocation is owed. A pending device given up by
    // logout enters the store through this write.
    if (auto w = write(device); !w) return std::unexpected(w.error());
    Revoked revoked = revoke(base_, device);
    // An unconfirmed or failed revocation skips the removal, which leaves the flagged record for a
    // later attempt.
    if (revoked && *revoked == Revocation::confirmed)
      if (auto r = remove(); !r) return std::unexpected(r.error());
    return revoked;
  }

  DeviceRuntime& runtime_;
  game::GameRuntime& game_;
  const Url& base_;
  const std::string endpoint_;
  const std::string account_;
};

std::expected<DeviceResponse, std::string> Flow::begin(const std::optional<std::string>& username,
                                                       const std::optional<std::string>& password) {
  // 1. Nobody is signed in from here on; an earlier registration is dropped, not revoked.
  clear_name();
  take_pending();

  // 2-3. A device kept from before is given up first.
  auto stored = read();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    if (!valid_stored(**stored, endpoint_)) return std::unexpected(credential_store::kInvalid);
    auto given_up = give_up(**stored);
    if (!given_up) return std::unexpected(given_up.error());
    // A backend that answered without confirming gives the pending text; a request that failed
    // gives its own error. Both end begin with the flagged record still stored, so no new device
    // is registered until the old one is confirmed gone.
    if (*given_up && **given_up == Revocation::not_confirmed) return std::unexpected(kRevocationPending);
    if (!*given_up) return std::unexpected(given_up->error());
  }

  // 4. The credentials go to the backend as the page sent them.
  if (!username) return std::unexpected(kMissingUsername);
  if (!password) return std::unexpected(kMissingPassword);

  // 5. Register.
  json::Value body = json::Value::object();
  body["label"] = kLabel;
  body["password"] = *password;
  body["username"] = *username;
  auto registered = wire(base_, kDevicesPath, Method::POST, std::nullopt, body);
  // Cleared before the result is examined, so the error return below is covered as well.
  support::wipe(body);
  if (!registered) return std::unexpected(registered.error());

  // 7. Anything but 201 goes to the page as received.
  if (registered->status != 201) return registered;

  // 6. A new device: keep it pending, hand the page only the expiry and the link.
  json::Value& r = registered->body;
  // These pointers refer to strings inside `r`, so it may be wiped only after the pending record
  // and the answer have been copied from it.
  const std::string* id = json::string_member(r, "deviceId");
  const std::string* credential = json::string_member(r, "deviceCredential");
  const std::string* polling = json::string_member(r, "pollingToken");
  // One missing or malformed value refuses the whole reply, before anything is stored. Each
  // pointer is tested before it is dereferenced.
  if (!id || !support::uuid::parse(*id) || !credential || !token(*credential) || !polling || !token(*polling)) {
    support::wipe(r);
    return std::unexpected(kInvalidDeviceResponse);
  }
  store_pending(Pending{*id, *credential, endpoint_, false, *polling});
  // The answer is built afresh instead of trimming `r`, so the device credential and the polling
  // token do not reach the page.
  json::Value answer = json::Value::object();
  const json::Value* expires = json::member(r, "expiresAt");
  const json::Value* link = json::member(r, "telegramDeepLink");
  // A member missing from the reply becomes null, so the page finds both keys in either case.
  answer["expiresAt"] = expires ? *expires : json::Value(nullptr);
  answer["telegramDeepLink"] = link ? *link : json::Value(nullptr);
  support::wipe(r);
  return reply(201, std::move(answer));
}

std::expected<DeviceResponse, std::string> Flow::poll() {
  // 1. The pending device stays in its slot; this works on a copy.
  std::optional<Pending> pending = copy_pending();
  if (!pending) return std::unexpected(kNoPending);

  // 2-3. Not trusted yet (or refused): the page reads the state from the backend's reply.
  auto state = wire(base_, device_path(pending->deviceId), Method::GET, pending->pollingToken, std::nullopt);
  if (!state) return std::unexpected(state.error());
  const std::string* s = json::string_member(state->body, "state");
  // Both the status and the state must match. A 200 with another state, or a 404, goes back to the
  // page as received, and the device stays pending for the next poll.
  bool trusted = state->status == 200 && s && *s == "TRUSTED";
  if (!trusted) return state;

  // 4. Authenticate with the device secret.
  auto account = authenticate(pending->deviceId, pending->secret);
  if (!account) return std::unexpected(account.error());
  // validate_account also ensures that `username` is a string, which the get below relies on. On
  // failure the pending slot is left filled, so a later poll can try again.
  if (account->status != 200 || !validate_account(account->body)) return std::unexpected(kNoLongerTrusted);

  // 5. Keep the device; a failed write keeps it pending.
  pending->revokePending = false;
  if (auto w = write(record_of(*pending)); !w) return std::unexpected(w.error());

  // 6. Signed in.
  set_name(account->body["username"].get<std::string>());
  // The slot is emptied last, once the record is stored; from then on restore signs the player in.
  take_pending();
  return reply(200, std::move(account->body));
}

std::expected<DeviceResponse, std::string> Flow::restore() {
  // 1-3.
  clear_name();
  auto stored = read();
  if (!stored) return std::unexpected(stored.error());
  // Status 200 with a null body means that nobody is signed in. It is not an error, and the later
  // branches of restore answer the same way.
  if (!*stored) return reply(200, nullptr);
  const StoredDevice& device = **stored;
  if (!valid_stored(device, endpoint_)) return std::unexpected(credential_store::kInvalid);

  // 4. A device given up earlier: try the revocation again, sign nobody in.
  if (device.revokePending) {
    auto revoked = revoke(base_, device);
    // A failed request and an unconfirmed answer are both passed over, and the flagged record
    // stays for another try. Begin is stricter: there the same two outcomes end the operation.
    if (revoked && *revoked == Revocation::confirmed)
      if (auto r = remove(); !r) return std::unexpected(r.error());
    return reply(200, nullptr);
  }

  // 5. Authenticate the kept device.
  auto account = authenticate(device.deviceId, device.secret);
  // A failed request leaves the record in the store, so being offline costs this sign-in but not
  // the device.
  if (!account) return std::unexpected(account.error());
  if (account->status == 200) {
    // A 200 with a malformed account is an error, yet the record is kept, since the backend did
    // not reject the device.
    if (!validate_account(account->body)) return std::unexpected(kInvalidAccount);
    set_name(account->body["username"].get<std::string>());
    return account;
  }
  // Only these two statuses remove the record. Another one, such as 500, says nothing final about
  // the device, so the record stays and the reply goes to the page.
  if (account->status == 401 || account->status == 404) {
    // The backend no longer knows the device.
    if (auto r = remove(); !r) return std::unexpected(r.error());
    return reply(200, nullptr);
  }
  return account;
}

std::expected<DeviceResponse, std::string> Flow::logout(bool cancel) {
  // 1-2.
  std::optional<Pending> pending = take_pending();
  // This returns before the name is cleared: a cancel with nothing pending leaves a signed-in
  // player and the kept device as they were.
  if (cancel && !pending) return reply(200, flag_body("cancelled"));

  // 3-4. The device to give up: the pending one, else the kept one.
  clear_name();
  std::optional<StoredDevice> device;
  if (pending) {
    device = record_of(*pending);
  } else {
    auto stored = read();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return reply(200, flag_body("loggedOut"));
    device = std::move(*stored);
  }

  // 5-6. Signed out whatever the backend said; a flagged record left behind is revoked
  // again by the next restore or begin.
  if (!valid_stored(*device, endpoint_)) return std::unexpected(credential_store::kInvalid);
  auto given_up = give_up(*device);
  // Only the outer error, the store's, ends the logout with a failure. If writing the flag failed,
  // no revocation was sent.
  if (!given_up) return std::unexpected(given_up.error());
  return reply(200, flag_body("loggedOut"));
}

}  // namespace

// ---- gate ----

Gate::Hold Gate::acquire() {
  // Tickets serve callers in order of arrival. With serving_ at 3 and next_ticket_ at 5, ticket 3
  // holds the gate and 4 waits; a newcomer takes 5 and goes after both. Each turn must end in a
  // release, or later tickets wait forever.
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return Hold(*this);
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mu_);
  // With next_ticket_ at 6 and serving_ at 3, tickets 3 to 5 are out and one of them holds the
  // gate, so 6 - 3 - 1 = 2 are waiting. When the two are equal the gate is free, and the test
  // keeps the unsigned subtraction from wrapping.
  return next_ticket_ > serving_ ? next_ticket_ - serving_ - 1 : 0;
}

void Gate::release() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Each waiter waits for its own number, so all are woken. Waking a single one could pick a
  // thread whose turn has not come and leave the right one asleep.
  turn_.notify_all();
}

// ---- values ----

std::optional<DeviceOperation> operation(std::string_view name) {
  // The index found is cast straight to the enum, so kOperationNames must list the names in the
  // order of the DeviceOperation values.
  for (std::size_t i = 0; i < kOperationNames.size(); ++i)
    if (name == kOperationNames[i]) return static_cast<DeviceOperation>(i);
  return std::nullopt;
}

json::Value to_json(const DeviceResponse& r) {
  json::Value v = json::Value::object();
  v["status"] = r.status;
  v["body"] = r.body;
  return v;
}

bool token(std::string_view text) {
  // Stricter than account::is_token, which takes 32 to 64 characters from the same alphabet.
  if (text.size() != 43) return false;
  for (unsigned char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool validate_account(const json::Value& body) {
  const std::string* status = json::string_member(body, "status");
  const std::string* id = json::string_member(body, "platformUserId");
  const std::string* name = json::string_member(body, "username");
  if (!status || *status != "AUTHENTICATED") return false;
  if (!id || !support::uuid::parse(*id)) return false;
  if (!name) return false;
  const std::string& n = *name;
  // The size is in bytes, which equals characters here because the loop admits only ASCII. "ann_1"
  // passes with five, while "Ann_1" fails on its capital letter.
  if (n.size() < 3 || n.size() > 32) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool valid_stored(const StoredDevice& record, std::string_view endpoint) {
  // The endpoint inside the record must equal the current one, so a secret kept for one backend is
  // not sent to another. Nothing is reported about which of the three checks failed.
  return record.endpoint == endpoint && support::uuid::parse(record.deviceId) && token(record.secret);
}

// ---- backend ----

std::expected<DeviceResponse, std::string> wire(const Url& base, std::string_view path, Method method,
                                                std::optional<std::string_view> bearer,
                                                const std::optional<json::Value>& body, const WireTexts& texts) {
  // 1. A fresh client for each call.
  network::ClientOptions options;
  // The device flow keeps its gate during the call, so these limits also affect how long queued
  // operations wait.
  options.total_timeout = std::chrono::seconds(15);
  options.connect_timeout = std::chrono::seconds(5);
  auto client = network::client(options);
  if (!client) return std::unexpected(texts.unavailable);

  // 2-4.
  auto url = support::url::join(base, path);
  if (!url) return std::unexpected(account::kInvalidEndpoint);
  network::Request request;
  request.method = method == Method::GET ? "GET" : "POST";
  request.url = std::move(*url);
  // Replies can carry credentials, so caches along the way are told not to keep them.
  request.headers.emplace_back("Cache-Control", "no-store");
  if (bearer) request.bearer = std::string(*bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dump(*body);
  }
  request.max_body = kMaxReply;
  request.refuse_declared_over_max = true;

  // 5-6.
  auto result = network::send(*client, request);
  // Both copies are cleared right after the send and before the result is looked at, which covers
  // the error returns too. The caller's own token and body remain for the caller to clear.
  if (request.bearer) support::wipe(*request.bearer);
  if (request.body) support::wipe(*request.body);
  if (!result) {
    if (result.error().kind == network::ErrorKind::TooLarge) return std::unexpected(texts.too_large);
    return std::unexpected(texts.unavailable);
  }

  // 7-8. The status is not judged here.
  DeviceResponse out{static_cast<std::uint16_t>(result->status), nullptr};
  // An empty or unparsable body leaves null and is no error: a 502 with an HTML page comes back as
  // status 502 and a null body. Repeated keys are tolerated here, unlike in the stored record.
  if (!result->body.empty()) {
    auto parsed = json::parse(result->body, json::Duplicates::LastWins);
    if (parsed) out.body = std::move(*parsed);
  }
  // The raw text can contain a new device's credential, so it is cleared once it has been parsed.
  support::wipe(result->body);
  return out;
}

std::expected<Revocation, std::string> revoke(const Url& base, const StoredDevice& record) {
  auto r = wire(base, device_path(record.deviceId, "revoke"), Method::POST, record.secret, std::nullopt);
  if (!r) return std::unexpected(r.error());
  // A 401 or 404 counts as confirmed because the backend no longer accepts or knows the device, so
  // nothing is left to revoke. It also lets a repeated revocation, after a removal that failed,
  // end as confirmed.
  bool confirmed = r->status == 204 || r->status == 401 || r->status == 404;
  return confirmed ? Revocation::confirmed : Revocation::not_confirmed;
}

// ---- the command ----

std::expected<DeviceResponse, std::string> transition(DeviceRuntime& runtime, game::GameRuntime& game,
                                                      const Url& base, DeviceOperation op,
                                                      const std::optional<std::string>& username,
                                                      const std::optional<std::string>& password) {
  // Held until the function returns, so it covers the whole operation, network calls included. It
  // is declared before `flow` and therefore released after it is destroyed.
  auto hold = runtime.gate.acquire();
  Flow flow(runtime, game, base);
  switch (op) {
    case DeviceOperation::begin: return flow.begin(username, password);
    case DeviceOperation::poll: return flow.poll();
    case DeviceOperation::restore: return flow.restore();
    case DeviceOperation::logout: return flow.logout(false);
    case DeviceOperation::cancel: return flow.logout(true);
  }
  // Reached only when `op` holds none of the values listed above.
  return std::unexpected(kNoPending);
}

std::expected<json::Value, std::string> device_request(DeviceRuntime& runtime, game::GameRuntime& game,
                                                       DeviceOperation op, const std::optional<std::string>& username,
                                                       const std::optional<std::string>& password) {
  // The address is checked before the gate is taken, so a bad one fails without queueing. `base`
  // stays in this frame during the transition, as the Flow's reference to it requires.
  auto base = account::base_url(config::api_base);
  if (!base) return std::unexpected(base.error());
  auto r = transition(runtime, game, *base, op, username, password);
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace device
