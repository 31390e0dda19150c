// The game-session capability of the trusted device and the context a game start
// builds from it: the backend bearer for the game's sign-in requests, renewed when it
// has aged, and the player's game profile with the name the game joins under. While the
// game runs, the context answers each sign-in request the game prints
//
//   ... BRANTOVER_AUTH_V1 {"serverId":...,"bootId":...,"connectionId":...,"nonce":...}
//
// with one line on the game's standard input that carries a session from the backend:
//
//   {"connectionId":...,"gameSessionId":...,"secret":...}
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "support/wipe.hpp"

namespace game_session {

inline constexpr const char* kNoDevice = "Сначала подтвердите устройство Launcher";
inline constexpr const char* kDeviceNotTrusted = "Устройство Launcher не авторизовано";
inline constexpr const char* kUnavailable = "Сервис игрового входа недоступен";
inline constexpr const char* kBadAddress = "Некорректный адрес сервиса";
inline constexpr const char* kNotAllowed =
    "Игровой вход не разрешён. Проверьте авторизацию Launcher и повторите подключение.";
inline constexpr const char* kBadReply = "Некорректный ответ сервиса входа";
inline constexpr const char* kBadProfile = "Некорректный игровой профиль";
inline constexpr const char* kOtherAccount =
    "Подтверждённое устройство принадлежит другому аккаунту. Войдите заново.";
inline constexpr const char* kProfileChanged = "Игровой профиль изменился; перезапустите игру";
inline constexpr const char* kNoRequest = "Отсутствует запрос входа";
inline constexpr const char* kRequestTooLarge = "Превышен размер запроса входа";
inline constexpr const char* kBadRequest = "Некорректный запрос входа";
inline constexpr const char* kWrongServer = "Неверный игровой сервер или запрос входа";
inline constexpr const char* kBadTicket = "Некорректное разрешение входа";
inline constexpr const char* kChannelClosed = "Канал игрового входа закрыт";

inline constexpr std::string_view kTag = "BRANTOVER_AUTH_V1 ";  // with its space
inline constexpr std::size_t kMaxRequest = 1024;                 // bytes after the tag, trimmed
inline constexpr std::string_view kSessionsPath = "api/game-sessions";

inline constexpr std::string_view kServerId = "brantover-alpha";
inline constexpr std::uint16_t kPort = 25565;
inline constexpr std::string_view kDevicesPath = "api/auth/devices/";
inline constexpr std::string_view kCapabilitySuffix = "/game-session-capability";
inline constexpr std::chrono::seconds kCapabilityAge{570};  // renewed from this age on
inline constexpr std::chrono::seconds kTotalTimeout{8};
inline constexpr std::chrono::seconds kConnectTimeout{2};
inline constexpr std::size_t kMaxReply = 32768;

using Clock = std::chrono::steady_clock;

struct Profile {
  std::string minecraftUuid;
  std::string joinName;
  std::string currentName;
};

struct Capability {
  std::string bearer;
  std::string username;
  Profile profile;

  Capability() = default;
  Capability(const Capability&) = default;
  Capability(Capability&&) noexcept = default;
  Capability& operator=(const Capability&) = default;
  Capability& operator=(Capability&&) noexcept = default;
  ~Capability() { support::wipe(bearer); }
};

// The game's sign-in request; each value is kept as the game wrote it.
struct Challenge {
  std::string serverId;
  std::string bootId;
  std::string connectionId;
  std::string nonce;
};

// The backend's game session for one request.
struct Ticket {
  std::string gameSessionId;
  std::string secret;

  Ticket() = default;
  Ticket(const Ticket&) = default;
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(const Ticket&) = default;
  Ticket& operator=(Ticket&&) noexcept = default;
  ~Ticket() { support::wipe(secret); }
};

struct Context {
  support::url::Url base;
  Capability capability;
  std::string tls_host;
  std::string server_id;
  Clock::time_point created;
  std::uint16_t port = kPort;

  // The build's base address, a capability issued for `player` (ASCII case aside)
  // and the rest of the context.
  static std::expected<Context, std::string> authorize(std::string_view player);

  // When the capability is kCapabilityAge old or older at `now`, fetches a new one
  // for the same player and profile and puts it in place; a failure keeps the old one.
  std::expected<void, std::string> refresh_if_due(Clock::time_point now);

  // Answers the sign-in request in `line` (one line of the game's output) with one line
  // on `game_stdin`; on an error nothing is written. `now` is the capability's clock.
  std::expected<void, std::string> respond(std::string_view line, int game_stdin, Clock::time_point now);
  std::expected<void, std::string> respond(std::string_view line, int game_stdin) {
    return respond(line, game_stdin, Clock::now());
  }
};

// The request text after the first tag in `line`, white space trimmed.
std::expected<std::string_view, std::string> request_text(std::string_view line);
// The challenge record: each of the four keys once and no other, strings only, or the
// array form.
std::expected<Challenge, std::string> read_challenge(std::string_view text);
// The values' own rules, and the server the launcher answers for.
bool valid(const Challenge& challenge, std::string_view server_id);
// The body of the session call, keys in record order.
support::json::Value body(const Challenge& challenge);

// The ticket record: both keys once, strings, unknown keys skipped.
std::expected<Ticket, std::string> read_ticket(const support::json::Value& value);
bool valid(const Ticket& ticket);
// The answer line, "\n" included.
std::string answer(const Challenge& challenge, const Ticket& ticket);

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool token(std::string_view text);

// The trusted device kept for the base address `base_text`.
std::expected<credential_store::StoredDevice, std::string> device(std::string_view base_text);

// One POST to base + path with the bearer and "Cache-Control: no-store"; the reply's
// JSON, or the texts above for what failed.
std::expected<support::json::Value, std::string> post(const support::url::Url& base, std::string_view path,
                                                      std::string_view bearer,
                                                      const std::optional<support::json::Value>& body);

// The capability record: keys once each, unknown keys skipped, or the array form.
std::expected<Capability, std::string> read_capability(const support::json::Value& value);
// The checks on bearer and profile.
bool valid(const Capability& capability);

// A checked capability for the trusted device of `base`.
std::expected<Capability, std::string> capability(const support::url::Url& base);

}  // namespace game_session
