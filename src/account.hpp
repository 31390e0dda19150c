// Account-side helpers shared by every backend caller (the check of the compiled-in
// backend base address), and the page's account requests: a checked relay of
// registration and password login to the backend, and the Telegram link opener.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "device.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "support/wipe.hpp"

namespace game {
struct GameRuntime;
}
namespace shell {
class AppHandle;
}

namespace account {

inline constexpr const char* kInvalidEndpoint = "Invalid Backend endpoint";
inline constexpr const char* kInvalidRegistrationId = "Invalid registration ID";
inline constexpr const char* kInvalidPollingToken = "Invalid polling token";
inline constexpr const char* kMissingCredentials = "Missing credentials";
inline constexpr const char* kConnectionFailed = "Backend connection failed";
inline constexpr const char* kUnexpectedResponse = "Unexpected Backend response";
inline constexpr const char* kInvalidTelegramLink = "Invalid Telegram link";
inline constexpr const char* kCouldNotOpenTelegram = "Could not open Telegram";

inline constexpr std::string_view kRegistrationsPath = "/api/registrations";
inline constexpr std::string_view kLoginPath = "/api/auth/login";
inline constexpr std::size_t kMaxReply = 32768;

// The base address parsed: https (or http for localhost, 127.0.0.1 and [::1] only), no
// user name, password, query or fragment, path "/". Its text form ends in "/". The port
// is not checked.
std::expected<support::url::Url, std::string> base_url(std::string_view text);

enum class Operation { register_, status, login, restart };

struct Credentials {
  std::string username;
  std::string password;
  std::optional<std::string> alphaKey;

  ~Credentials() { support::wipe(password); }
};

struct AccountRequest {
  Operation operation = Operation::status;
  std::optional<Credentials> body{};
  std::optional<std::string> registrationId{};
  std::optional<std::string> pollingToken{};
};

// The page's `request`: an object (unknown keys skipped, missing optional keys and
// nulls alike) or an array of its four values in order. The error is the reason that
// the command bridge puts into its argument error.
std::expected<AccountRequest, std::string> read_request(const support::json::Value& value);

// 32 to 64 characters, each an ASCII letter, a digit, "-" or "_".
bool is_token(std::string_view text);

// The API path of the request; registration ids are written back as lower-case UUIDs.
std::expected<std::string, std::string> request_path(const AccountRequest& request);

// One backend call for the request; statuses are handed back unjudged. A login clears
// the signed-in player name first, whatever happens later.
std::expected<device::DeviceResponse, std::string> account_request(game::GameRuntime& game,
                                                                   const AccountRequest& request,
                                                                   std::string_view base_text);
// The same against the compiled-in base address.
std::expected<device::DeviceResponse, std::string> account_request(game::GameRuntime& game,
                                                                   const AccountRequest& request);

// The link in its normalised form when it is a Telegram bot deep link with a start
// token, else "Invalid Telegram link".
std::expected<std::string, std::string> telegram_link(std::string_view link);

// Checks the link and hands it to the desktop's URL opener.
std::expected<void, std::string> open_telegram(shell::AppHandle& app, std::string_view link);

}  // namespace account
