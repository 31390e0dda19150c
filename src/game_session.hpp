// The game-session capability of the trusted device and the context a game start
// builds from it: the backend bearer for the game's sign-in requests, renewed when it
// has aged, and the player's game profile with the name the game joins under.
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
};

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
