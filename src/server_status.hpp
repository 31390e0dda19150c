// The server card: the backend's HTTPS status endpoint first, then the game server's own
// server-list ping carried inside TLS, else a fixed "unknown" record. The command never
// fails; the reasons of failed attempts are English texts that stay in this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network.hpp"
#include "support/json.hpp"

typedef struct ssl_st SSL;

namespace support {
struct Runtime;
}

namespace server_status {

inline constexpr const char* kOnlineLabel = "Сервер работает";
inline constexpr const char* kOfflineLabel = "Сервер выключен";
inline constexpr const char* kUnknownLabel = "Нет связи с сервером";
inline constexpr const char* kMessage = "Альфа тестирование";

// Why an attempt failed; dropped by the status task, never shown or logged.
inline constexpr const char* kHttpUnavailable = "HTTP unavailable";
inline constexpr const char* kHttpsUnavailable = "HTTPS unavailable";
inline constexpr const char* kHttpsStatusUnavailable = "HTTPS status unavailable";
inline constexpr const char* kHttpsInterrupted = "HTTPS interrupted";
inline constexpr const char* kStatusTooLarge = "Status too large";
inline constexpr const char* kInvalidStatus = "Invalid status";
inline constexpr const char* kInvalidState = "Invalid state";
inline constexpr const char* kInvalidCount = "Invalid count";
inline constexpr const char* kInvalidMaximum = "Invalid maximum";
inline constexpr const char* kEndpointNotConfigured = "Endpoint not configured";
inline constexpr const char* kDnsFailed = "DNS failed";
inline constexpr const char* kConnectFailed = "Connect failed";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kInvalidTlsName = "Invalid TLS name";
inline constexpr const char* kTlsFailed = "TLS failed";
inline constexpr const char* kSendFailed = "Status send failed";
inline constexpr const char* kInvalidPacket = "Invalid status packet";
inline constexpr const char* kInvalidVarInt = "Invalid VarInt";
inline constexpr const char* kPacketTooLarge = "Status packet too large";
inline constexpr const char* kReadFailed = "Status read failed";
inline constexpr const char* kInvalidResponse = "Invalid status response";
inline constexpr const char* kInvalidJsonLength = "Invalid status JSON length";
inline constexpr const char* kInvalidJson = "Invalid status JSON";
inline constexpr const char* kInvalidPlayerCount = "Invalid player count";
inline constexpr const char* kInvalidPlayerLimit = "Invalid player limit";
inline constexpr const char* kInvalidPong = "Invalid pong";

inline constexpr std::string_view kStatusPath = "/api/launcher/server-status";
inline constexpr std::uint16_t kGamePort = 25565;
inline constexpr std::uint32_t kProtocol = 767;
inline constexpr std::size_t kMaxStatusBody = 4096;
inline constexpr std::size_t kMaxPacket = 65536;
inline constexpr std::uint32_t kMaxPlayers = 1000000;
inline constexpr std::chrono::seconds kProbeBudget{6};
inline constexpr std::size_t kMaxAddresses = 4;

enum class State { online, offline, unknown };

struct ServerStatus {
  State state = State::unknown;
  std::optional<std::uint32_t> playersOnline{};
  std::optional<std::uint32_t> playersMax{};
  std::optional<std::uint64_t> ping{};  // milliseconds; only the ping fills it

  bool operator==(const ServerStatus&) const = default;
};

// Keys in order: state, label, playersOnline, playersMax, ping, message.
support::json::Value to_json(const ServerStatus& status);

struct Players {
  std::uint32_t online = 0;
  std::uint32_t max = 0;
};

// How the two attempts reach their peers. The command uses the compiled-in base address,
// the API host and the system's roots; tests point them at loopback fakes.
struct Reach {
  std::string base_text;                    // the backend base address
  std::string game_host;                    // the host of the server-list ping
  std::uint16_t game_port = kGamePort;
  std::vector<network::Pin> pins{};         // for the HTTPS client
  std::optional<std::string> roots_pem{};   // both attempts; none: the system's roots
};
Reach configured();

std::expected<ServerStatus, std::string> https_status(const Reach& reach);
std::expected<ServerStatus, std::string> probe(std::string_view host, std::uint16_t port,
                                               const std::optional<std::string>& roots_pem = std::nullopt);

// The blocking task: HTTPS, else the ping, else unknown.
ServerStatus status_task(const Reach& reach);
// The command: the task on the blocking pool, waited for; a task that cannot be joined
// gives the unknown record.
ServerStatus server_status(support::Runtime& runtime, const Reach& reach);
ServerStatus server_status(support::Runtime& runtime);

// ---- the server-list ping's framing ----

std::vector<std::uint8_t> varint(std::uint32_t value);
// Reads one VarInt from the front of `bytes` and moves past it.
std::expected<std::uint32_t, std::string> read_varint(std::span<const std::uint8_t>& bytes);
std::vector<std::uint8_t> handshake(std::string_view host, std::uint16_t port);
std::expected<Players, std::string> parse(std::span<const std::uint8_t> payload);
// The TLS session of one probe and the probe's one deadline: every handshake step, read
// and write waits only for what is left of the budget, however the peer paces its bytes.
struct Stream {
  SSL* ssl = nullptr;
  std::chrono::steady_clock::time_point deadline{};
};
// One framed payload out (written whole) or in (length 1 to 65536), by the deadline.
std::expected<void, std::string> send(const Stream& stream, std::span<const std::uint8_t> payload);
std::expected<std::vector<std::uint8_t>, std::string> packet(const Stream& stream);

}  // namespace server_status
