/*
 * Answers the game's sign-in requests with a short-lived exchange against the account server.
 * Context::authorize first trades the stored device's secret for a capability and keeps it with
 * the server's details; Context::respond then relies on those fields for each request. A request
 * line is cut down to its JSON challenge, checked, posted with the capability's bearer, and the
 * resulting ticket goes back as one line on the game's standard input. Records are read for shape
 * first and judged by a `valid` overload afterwards. Calls to respond on one Context must not
 * overlap, because a refresh replaces its capability without a lock.
 */
#include "game_session.hpp"

#include <array>
#include <utility>
#include <vector>

#include "account.hpp"
#include "build_settings.hpp"
#include "device.hpp"
#include "game.hpp"
#include "network.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/sigpipe.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace game_session {

namespace json = support::json;
using credential_store::StoredDevice;

namespace {

constexpr std::array<json::Field, 3> kCapabilityFields{{{"bearer"}, {"username"}, {"profile"}}};
constexpr json::RecordSpec kCapabilitySpec{"Capability", kCapabilityFields, 3, json::Unknown::Skip};
constexpr std::array<json::Field, 3> kProfileFields{{{"minecraftUuid"}, {"joinName"}, {"currentName"}}};
constexpr json::RecordSpec kProfileSpec{"Profile", kProfileFields, 3, json::Unknown::Skip};
constexpr std::array<json::Field, 4> kChallengeFields{{{"serverId"}, {"bootId"}, {"connectionId"}, {"nonce"}}};
// An extra key in the game's challenge is refused, whereas the server replies above and below may
// carry keys this code does not know.
constexpr json::RecordSpec kChallengeSpec{"Challenge", kChallengeFields, 4, json::Unknown::Refuse};
constexpr std::array<json::Field, 2> kTicketFields{{{"gameSessionId"}, {"secret"}}};
constexpr json::RecordSpec kTicketSpec{"Ticket", kTicketFields, 0, json::Unknown::Skip};

// The strings of a matched record, in field order; `skip` is a field that is no string.
template <std::size_t N>
std::optional<std::array<std::string, N>> strings(const std::vector<const json::Value*>& f, std::size_t skip = N) {
  // A skipped index keeps its empty string, so positions still match the field table:
  // strings<3>(*f, 2) fills 0 and 1 and leaves 2 empty. With the default `skip` of N no index is
  // left out.
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i == skip) continue;
    auto s = json::as_string(*f[i]);
    if (!s) return std::nullopt;
    out[i] = std::move(*s);
  }
  return out;
}

// Unicode scalar values in valid UTF-8: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  // "é" is the bytes C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The form is a UUID, one dot and a token. The split is at the first dot, so "a.b.c" leaves "b.c"
// as the secret and the second dot refuses it.
bool valid_bearer(std::string_view bearer) {
  auto dot = bearer.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view id = bearer.substr(0, dot), secret = bearer.substr(dot + 1);
  return secret.find('.') == std::string_view::npos && support::uuid::parse_any(id) && token(secret);
}

// Sixteen characters: "cs" and fourteen lower-case ASCII letters or digits. The ranges are written
// out so that the locale has no say.
bool valid_profile_join_name(std::string_view name) {
  if (name.size() != 16 || !name.starts_with("cs")) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

bool ok(long status) { return status >= 200 && status <= 299; }

// Whatever of a secret a parsed reply still holds.
void wipe_member(json::Value& reply, const char* key) {
  // The key is tested before reply[key], which would otherwise add a missing one. get_ref reaches
  // the reply's own string; wiping a copy would leave the secret in place.
  if (reply.is_object() && reply.contains(key) && reply[key].is_string())
    support::wipe(reply[key].get_ref<std::string&>());
}

// The whole line, or the channel is closed; a game gone away must not take the launcher
// with it.
bool write_line(int fd, std::string_view bytes) {
  // Must stay alive across the write: a closed pipe then shows up as a failed write, which respond
  // turns into kChannelClosed.
  support::NoSigpipe no_sigpipe;
  return support::files::write_all(fd, bytes).has_value();
}

}  // namespace

bool token(std::string_view text) { return device::token(text); }

// Looks the record up again on each call and keeps nothing here, so a revocation recorded while
// the game runs stops the next sign-in.
std::expected<StoredDevice, std::string> device(std::string_view base_text) {
  // 1-2.
  auto record = credential_store::keychain::read(credential_store::target(base_text));
  // There are two layers: the outer one fails when the store cannot be read, the inner one is
  // empty when no device is stored.
  if (!record) return std::unexpected(record.error());
  // 3.
  if (!*record) return std::unexpected(kNoDevice);
  // 4.
  if ((*record)->revokePending || !device::valid_stored(**record, base_text))
    return std::unexpected(kDeviceNotTrusted);
  return std::move(**record);
}

// Returns the parsed JSON of a 2xx reply, or one of four fixed texts, so no server wording reaches
// the caller.
std::expected<json::Value, std::string> post(const support::url::Url& base, std::string_view path,
                                             std::string_view bearer, const std::optional<json::Value>& body) {
  // 1. A fresh client for each call; no retry through the fixed address.
  network::ClientOptions options;
  options.total_timeout = kTotalTimeout;
  options.connect_timeout = kConnectTimeout;
  auto client = network::client(options);
  if (!client) return std::unexpected(kUnavailable);

  // 2.
  auto url = support::url::join(base, path);
  if (!url) return std::unexpected(kBadAddress);

  // 3.
  network::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.bearer = std::string(bearer);
  request.headers.emplace_back("Cache-Control", "no-store");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dump(*body);
  }
  request.max_body = kMaxReply;
  // 4. A refusal's body is not read.
  request.on_head = [](const network::Response& head) { return ok(head.status); };
  auto result = client->perform(request);
  // Wiped before the result is looked at, so the error returns below are covered too. This is only
  // the request's copy; the caller still holds its own.
  support::wipe(*request.bearer);
  if (!result) {
    const auto& e = result.error();
    // A refusal stays one whatever follows its status line: a declared length, a cut.
    if (e.kind == network::ErrorKind::Stopped || (e.status != 0 && !ok(e.status))) return std::unexpected(kNotAllowed);
    // The order of tests matters: a TooLarge error with status 403 has already become kNotAllowed,
    // while one with status 200 becomes kBadReply here.
    if (e.kind == network::ErrorKind::TooLarge) return std::unexpected(kBadReply);  // 5.
    return std::unexpected(kUnavailable);
  }

  // 6.
  auto parsed = json::parse(result->body, json::Duplicates::Refuse);
  // The raw text can hold a bearer or a ticket secret, so it goes before the parse result is
  // checked.
  support::wipe(result->body);
  if (!parsed) return std::unexpected(kBadReply);
  return std::move(*parsed);
}

std::expected<Capability, std::string> read_capability(const json::Value& value) {
  auto f = json::fields(value, kCapabilitySpec);
  if (!f) return std::unexpected(kBadReply);
  // Index 2 is "profile" in kCapabilityFields; reordering that table means changing this index,
  // the skip below and the moves into `c`.
  auto p = json::fields(*(*f)[2], kProfileSpec);
  if (!p) return std::unexpected(kBadReply);
  auto top = strings<3>(*f, 2);
  auto profile = strings<3>(*p);
  if (!top || !profile) return std::unexpected(kBadReply);
  Capability c;
  c.bearer = std::move((*top)[0]);
  c.username = std::move((*top)[1]);
  c.profile = {std::move((*profile)[0]), std::move((*profile)[1]), std::move((*profile)[2])};
  return c;
}

// The UUID must be the one derived from joinName, so the two cannot disagree. currentName is
// measured in characters, not bytes: sixteen Cyrillic letters take 32 bytes and still pass.
bool valid(const Capability& c) {
  const auto& p = c.profile;
  const std::size_t name_length = characters(p.currentName);
  return valid_bearer(c.bearer) && valid_profile_join_name(p.joinName) &&
         p.minecraftUuid == game::offline_uuid(p.joinName) && name_length >= 1 && name_length <= 16;
}

std::expected<Capability, std::string> capability(const support::url::Url& base) {
  // 1.
  auto record = device(base.text());
  if (!record) return std::unexpected(record.error());
  // 2-3.
  std::string path = std::string(kDevicesPath) + record->deviceId + std::string(kCapabilitySuffix);
  auto reply = post(base, path, record->secret, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  auto c = read_capability(*reply);
  // Done before the check of `c`, so a reply of the wrong shape is wiped as well.
  wipe_member(*reply, "bearer");
  if (!c) return std::unexpected(c.error());
  // 4. `username` is judged by the caller.
  if (!valid(*c)) return std::unexpected(kBadProfile);
  return c;
}

std::expected<Context, std::string> Context::authorize(std::string_view player) {
  // 1.
  auto base = account::base_url(config::api_base);
  if (!base) return std::unexpected(base.error());
  // 2.
  auto c = game_session::capability(*base);
  if (!c) return std::unexpected(c.error());
  // 3.
  if (!support::ascii::equal_ignoring_case(c->username, player)) return std::unexpected(kOtherAccount);
  // 4.
  Context context;
  context.base = std::move(*base);
  context.capability = std::move(*c);
  context.tls_host = std::string(config::api_host);
  context.server_id = std::string(kServerId);
  context.created = Clock::now();
  context.port = kPort;
  return context;
}

std::expected<void, std::string> Context::refresh_if_due(Clock::time_point now) {
  // A capability exactly kCapabilityAge old is already due. If the refresh fails, the old
  // capability and its time stay, so the next request tries again.
  if (now - created < kCapabilityAge) return {};
  // 1.
  auto fresh = game_session::capability(base);
  if (!fresh) return std::unexpected(fresh.error());
  // 2. Bearer and display name may change; the player and the profile may not.
  const Capability& old = capability;
  // The username is compared exactly with the earlier reply, so even a change of letter case
  // counts as another player.
  if (fresh->username != old.username || fresh->profile.minecraftUuid != old.profile.minecraftUuid ||
      fresh->profile.joinName != old.profile.joinName)
    return std::unexpected(kProfileChanged);
  // 3.
  capability = std::move(*fresh);
  created = now;
  return {};
}

// Text before the first tag is dropped, and the size limit applies after trimming, so the line
// feed does not count. The result is a view into `line`, which must outlive it.
std::expected<std::string_view, std::string> request_text(std::string_view line) {
  auto at = line.find(kTag);
  if (at == std::string_view::npos) return std::unexpected(kNoRequest);
  std::string_view text = support::text::trim_space(line.substr(at + kTag.size()));
  if (text.size() > kMaxRequest) return std::unexpected(kRequestTooLarge);
  return text;
}

std::expected<Challenge, std::string> read_challenge(std::string_view text) {
  auto value = json::parse(text, json::Duplicates::Refuse);
  if (!value) return std::unexpected(kBadRequest);
  auto f = json::fields(*value, kChallengeSpec);
  if (!f) return std::unexpected(kBadRequest);
  auto s = strings<4>(*f);
  if (!s) return std::unexpected(kBadRequest);
  return Challenge{std::move((*s)[0]), std::move((*s)[1]), std::move((*s)[2]), std::move((*s)[3])};
}

bool valid(const Challenge& c, std::string_view server_id) {
  return c.serverId == server_id && support::uuid::parse_any(c.bootId) && support::uuid::parse_any(c.connectionId) &&
         token(c.nonce);
}

// Built from the four checked fields, so the game's own text is not forwarded to the server.
json::Value body(const Challenge& c) {
  json::Value out = json::Value::object();
  out["serverId"] = c.serverId;
  out["bootId"] = c.bootId;
  out["connectionId"] = c.connectionId;
  out["nonce"] = c.nonce;
  return out;
}

std::expected<Ticket, std::string> read_ticket(const json::Value& value) {
  auto f = json::fields(value, kTicketSpec);
  if (!f) return std::unexpected(kBadReply);
  auto s = strings<2>(*f);
  if (!s) return std::unexpected(kBadReply);
  Ticket t;
  t.gameSessionId = std::move((*s)[0]);
  t.secret = std::move((*s)[1]);
  return t;
}

bool valid(const Ticket& t) { return support::uuid::parse_any(t.gameSessionId) && token(t.secret); }

// The returned line still holds the secret, and wiping it is the caller's job; only the temporary
// object is wiped here. The line feed ends the answer for the game.
std::string answer(const Challenge& c, const Ticket& t) {
  json::Value out = json::Value::object();
  out["connectionId"] = c.connectionId;
  out["gameSessionId"] = t.gameSessionId;
  out["secret"] = t.secret;
  std::string line = json::dump(out) + "\n";
  support::wipe(out["secret"].get_ref<std::string&>());
  return line;
}

namespace {

// A game session for the challenge, with the capability's bearer.
std::expected<Ticket, std::string> session(const Context& context, const Challenge& challenge) {
  auto reply = post(context.base, kSessionsPath, context.capability.bearer, body(challenge));
  if (!reply) return std::unexpected(reply.error());
  auto ticket = read_ticket(*reply);
  wipe_member(*reply, "secret");
  if (!ticket) return std::unexpected(ticket.error());
  if (!valid(*ticket)) return std::unexpected(kBadTicket);
  return ticket;
}

}  // namespace

// The checks that need no network come first, so a malformed or foreign request costs no server
// call. Nothing is written to the game before step 9; an earlier failure only returns its text.
std::expected<void, std::string> Context::respond(std::string_view line, int game_stdin, Clock::time_point now) {
  // 1-2.
  auto text = request_text(line);
  if (!text) return std::unexpected(text.error());
  // 3.
  auto challenge = read_challenge(*text);
  if (!challenge) return std::unexpected(challenge.error());
  // 4.
  if (!valid(*challenge, server_id)) return std::unexpected(kWrongServer);
  // 5. The device must still be trusted for every request.
  if (auto trusted = device(base.text()); !trusted) return std::unexpected(trusted.error());
  // 6.
  if (auto fresh = refresh_if_due(now); !fresh) return fresh;
  // 7-8.
  auto ticket = session(*this, *challenge);
  if (!ticket) return std::unexpected(ticket.error());
  // 9.
  std::string line_out = answer(*challenge, *ticket);
  // The outcome is kept in a variable so that the wipe happens after a failed write too.
  const bool written = write_line(game_stdin, line_out);
  support::wipe(line_out);
  if (!written) return std::unexpected(kChannelClosed);
  return {};
}

}  // namespace game_session
