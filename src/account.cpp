/*
 * Relays a page's registration and login requests to the backend, and checks and opens Telegram
 * links. JSON becomes a typed request in read_request; account_request then checks the base
 * address, builds the path, picks either a bearer token or a credentials body, and hands them to
 * device::wire. Refusals travel as error texts in std::expected, while an HTTP status such as 401
 * is an ordinary result for the page to read. The only shared state changed here is the signed-in
 * name in GameRuntime, under its own mutex.
 */
#include "account.hpp"

#include <array>
#include <fmt/format.h>

#include "build_settings.hpp"
#include "game.hpp"
#include "shell/app.hpp"
#include "support/uuid.hpp"

namespace account {
namespace json = support::json;
using device::DeviceResponse;

namespace {

bool local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// The row order is part of the contract: read_request picks values by index, 0 for the operation
// up to 3 for the polling token. Moving a row without changing those indexes would swap fields.
constexpr std::array<json::Field, 4> kRequestFields{{
    {"operation", true},
    {"body", false},
    {"registrationId", false},
    {"pollingToken", false},
}};
constexpr json::RecordSpec kRequestSpec{"AccountRequest", kRequestFields, 4, json::Unknown::Skip};

constexpr std::array<json::Field, 3> kCredentialFields{{
    {"username", true},
    {"password", true},
    {"alphaKey", false},
}};
constexpr json::RecordSpec kCredentialsSpec{"Credentials", kCredentialFields, 2, json::Unknown::Skip};

// Names are matched exactly, case included. The error text in read_operation repeats them by hand,
// so a new row needs a change there too.
constexpr std::array<std::pair<std::string_view, Operation>, 4> kOperations{{
    {"register", Operation::register_},
    {"status", Operation::status},
    {"login", Operation::login},
    {"restart", Operation::restart},
}};

bool present(const json::Value* v) { return v && !v->is_null(); }

std::expected<Operation, std::string> read_operation(const json::Value& v) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(s.error());
  for (auto [name, op] : kOperations)
    if (*s == name) return op;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `register`, `status`, `login`, `restart`", *s));
}

// Gives an error for a value of the wrong type, an empty optional for an absent or null one, and
// the string otherwise. An empty string counts as present.
std::expected<std::optional<std::string>, std::string> read_optional_string(const json::Value* v) {
  if (!present(v)) return std::nullopt;
  auto s = json::as_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::move(*s);
}

// Fields 0 and 1 are dereferenced untested because the spec marks them required and json::fields
// has already succeeded; field 2 may be a null pointer, so it goes through read_optional_string.
std::expected<Credentials, std::string> read_credentials(const json::Value& value) {
  auto f = json::fields(value, kCredentialsSpec);
  if (!f) return std::unexpected(f.error());
  Credentials c;
  auto username = json::as_string(*(*f)[0]);
  if (!username) return std::unexpected(username.error());
  auto password = json::as_string(*(*f)[1]);
  if (!password) return std::unexpected(password.error());
  auto alpha = read_optional_string((*f)[2]);
  if (!alpha) return std::unexpected(alpha.error());
  c.username = std::move(*username);
  c.password = std::move(*password);
  c.alphaKey = std::move(*alpha);
  return c;
}

// These two act on an existing registration and need its polling token; the other two send
// credentials instead.
bool uses_registration(Operation op) { return op == Operation::status || op == Operation::restart; }

// Sent as compact JSON in this key order, `alphaKey` only when present.
json::Value credentials_value(const Credentials& c) {
  json::Value v = json::Value::object();
  v["username"] = c.username;
  v["password"] = c.password;
  if (c.alphaKey) v["alphaKey"] = *c.alphaKey;
  return v;
}

void clear_signed_in(game::GameRuntime& game) {
  std::lock_guard lock(game.account_mu);
  game.account.reset();
}

}  // namespace

std::expected<support::url::Url, std::string> base_url(std::string_view text) {
  auto url = support::url::parse(text);
  if (!url) return std::unexpected(kInvalidEndpoint);
  // Passwords and tokens go to this address, so plain http is accepted just for hosts on the same
  // machine.
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && local_host(url->host));
  if (!scheme_ok) return std::unexpected(kInvalidEndpoint);
  if (!url->username.empty() || url->password || url->query || url->fragment) return std::unexpected(kInvalidEndpoint);
  // The API paths are absolute and get joined to this address, so a base with a path of its own,
  // such as "/v2/", is refused.
  if (url->path != "/") return std::unexpected(kInvalidEndpoint);
  return *url;
}

// ---- the request ----

std::expected<AccountRequest, std::string> read_request(const json::Value& value) {
  auto f = json::fields(value, kRequestSpec);
  if (!f) return std::unexpected(f.error());
  AccountRequest r;
  auto op = read_operation(*(*f)[0]);
  if (!op) return std::unexpected(op.error());
  r.operation = *op;
  // Whether an operation has the fields it needs is not checked here: a login without a body
  // parses, and account_request refuses it later as missing credentials.
  if (present((*f)[1])) {
    auto body = read_credentials(*(*f)[1]);
    if (!body) return std::unexpected(body.error());
    r.body = std::move(*body);
  }
  auto id = read_optional_string((*f)[2]);
  if (!id) return std::unexpected(id.error());
  auto token = read_optional_string((*f)[3]);
  if (!token) return std::unexpected(token.error());
  r.registrationId = std::move(*id);
  r.pollingToken = std::move(*token);
  return r;
}

bool is_token(std::string_view text) {
  // Length is counted in bytes. A non-ASCII character fails in the loop, since its UTF-8 bytes lie
  // outside the listed ranges.
  if (text.size() < 32 || text.size() > 64) return false;
  for (unsigned char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::expected<std::string, std::string> request_path(const AccountRequest& request) {
  switch (request.operation) {
    case Operation::register_: return std::string(kRegistrationsPath);
    case Operation::login: return std::string(kLoginPath);
    case Operation::status:
    case Operation::restart: break;
  }
  // The id is parsed and written out again, so the page's own text does not enter the path. An
  // absent id and one such as "../login" end in the same error. A restart yields
  // "/api/registrations/", the UUID, then "/restart".
  auto id = request.registrationId ? support::uuid::parse_any(*request.registrationId) : std::nullopt;
  if (!id) return std::unexpected(kInvalidRegistrationId);
  std::string path = std::string(kRegistrationsPath) + "/" + support::uuid::format(*id);
  if (request.operation == Operation::restart) path += "/restart";
  return path;
}

std::expected<DeviceResponse, std::string> account_request(game::GameRuntime& game, const AccountRequest& request,
                                                           std::string_view base_text) {
  // 1. A password login never leaves anyone signed in.
  if (request.operation == Operation::login) clear_signed_in(game);

  // 2-3.
  auto base = base_url(base_text);
  // Nothing has been sent at this point, but a login has already cleared the signed-in name, even
  // when the address or path is refused.
  if (!base) return std::unexpected(base.error());
  auto path = request_path(request);
  if (!path) return std::unexpected(path.error());

  // 6. The registration's token, or the credentials; nothing is sent without them.
  std::optional<std::string_view> bearer;
  std::optional<json::Value> body;
  if (uses_registration(request.operation)) {
    if (!request.pollingToken || !is_token(*request.pollingToken)) return std::unexpected(kInvalidPollingToken);
    // This is a view into `request`, which the caller keeps alive until the call returns.
    bearer = *request.pollingToken;
  } else {
    if (!request.body) return std::unexpected(kMissingCredentials);
    body = credentials_value(*request.body);
  }

  // 4-5, 7-9: joined, sent on a fresh client through the fallback-aware sender, capped,
  // the body parsed (or null) and the status left to the page.
  auto method = request.operation == Operation::status ? device::Method::GET : device::Method::POST;
  // The two texts are what the page reads when the send fails or the reply is too large.
  auto reply = device::wire(*base, *path, method, bearer, body,
                            {.unavailable = kConnectionFailed, .too_large = kUnexpectedResponse});
  // This JSON copy of the password is separate from the one in `request`, which the Credentials
  // destructor clears. It is needed until wire has returned, and is wiped on success and failure
  // alike.
  if (body) support::wipe(*body);
  return reply;
}

std::expected<DeviceResponse, std::string> account_request(game::GameRuntime& game, const AccountRequest& request) {
  return account_request(game, request, config::api_base);
}

// ---- Telegram ----

std::expected<std::string, std::string> telegram_link(std::string_view link) {
  auto url = support::url::parse(link);
  if (!url) return std::unexpected(kInvalidTelegramLink);
  // 1-2. Telegram's own short-link host on the default port, nobody's credentials.
  if (url->scheme != "https" || url->host != config::telegram_host) return std::unexpected(kInvalidTelegramLink);
  if (url->port || !url->username.empty() || url->password) return std::unexpected(kInvalidTelegramLink);
  // 3. One path segment: the bot's name.
  std::string_view bot = std::string_view(url->path).substr(1);
  if (bot.size() < 5 || bot.size() > 32) return std::unexpected(kInvalidTelegramLink);
  // A slash is not in the allowed set, so "/my_bot/extra" is refused here, while "/my_bot" passes
  // with its six characters.
  for (unsigned char c : bot)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return std::unexpected(kInvalidTelegramLink);
  // 4-5. No fragment; the start token and nothing else.
  if (url->fragment || !url->query) return std::unexpected(kInvalidTelegramLink);
  auto pairs = support::url::query_pairs(*url->query);
  // The count is tested first, which makes index 0 valid and also refuses a repeated `start`,
  // since that gives two pairs.
  if (pairs.size() != 1 || pairs[0].first != "start" || !is_token(pairs[0].second))
    return std::unexpected(kInvalidTelegramLink);
  // The parsed form is returned, not the input, so the text that gets opened is the one whose
  // parts were checked.
  return url->text();
}

std::expected<void, std::string> open_telegram(shell::AppHandle& app, std::string_view link) {
  auto checked = telegram_link(link);
  if (!checked) return std::unexpected(checked.error());
  if (!app.open_url(*checked)) return std::unexpected(kCouldNotOpenTelegram);
  return {};
}

}  // namespace account
