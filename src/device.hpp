// The device-trust flow: a device is registered with the backend, confirmed by the
// player in Telegram, authenticated with its secret and kept in the secret store;
// later it is restored without a password, or given up (revoked).
//
// The device secret and the polling token never leave this module and the store:
// replies are composed from named values or passed on from the backend as received.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace game {
struct GameRuntime;
}

namespace device {

inline constexpr const char* kLabel = "macOS Apple Silicon";

inline constexpr const char* kBackendUnavailable = "Backend unavailable";
inline constexpr const char* kInvalidResponse = "Invalid Backend response";
inline constexpr const char* kMissingUsername = "Missing username";
inline constexpr const char* kMissingPassword = "Missing password";
inline constexpr const char* kInvalidDeviceResponse = "Invalid device response";
inline constexpr const char* kNoPending = "No pending device request";
inline constexpr const char* kNoLongerTrusted = "Device no longer trusted";
inline constexpr const char* kInvalidAccount = "Invalid account response";
inline constexpr const char* kRevocationPending = "Previous device revocation pending";

inline constexpr std::size_t kMaxReply = 32768;

// One device operation at a time, in the order they arrived. Held across backend and
// store calls; task workers wait on it (the task pool grows, so nothing starves).
class Gate {
 public:
  class Hold {
   public:
    explicit Hold(Gate& gate) : gate_(&gate) {}
    ~Hold() { gate_->release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Gate* gate_;
  };

  [[nodiscard]] Hold acquire();
  // Callers waiting for their turn behind the current holder (tests wait on it).
  std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A registered device not yet trusted; memory only.
struct Pending {
  std::string deviceId;
  std::string secret;
  std::string endpoint;
  bool revokePending = false;
  std::string pollingToken;

  ~Pending() {
    support::wipe(secret);
    support::wipe(pollingToken);
  }
};

struct DeviceRuntime {
  Gate gate;

  struct PendingSlot {
    std::mutex mu;
    std::optional<Pending> value;
  } pending;

  // Where the device record lives; tests hand in their own store.
  credential_store::Store* store = &credential_store::system_store();
};

enum class DeviceOperation { begin, poll, restore, logout, cancel };
// The page's names of the operations, in the order of DeviceOperation.
inline constexpr std::array<std::string_view, 5> kOperationNames{"begin", "poll", "restore", "logout", "cancel"};
std::optional<DeviceOperation> operation(std::string_view name);

// The command's answer, and the shape of one backend reply: an HTTP status (the
// backend's, or one the flow sets) and a JSON body or null.
struct DeviceResponse {
  std::uint16_t status = 0;
  support::json::Value body;
};
support::json::Value to_json(const DeviceResponse& response);

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool token(std::string_view text);
// "AUTHENTICATED", a UUID platformUserId and a username of 3 to 32 of a-z, 0-9, "_".
bool validate_account(const support::json::Value& body);
// The record belongs to this base address and holds a UUID and a token.
bool valid_stored(const credential_store::StoredDevice& record, std::string_view endpoint);

enum class Method { GET, POST };

// What a caller of `wire` calls its failures: no usable answer, and an answer over the cap.
struct WireTexts {
  const char* unavailable = kBackendUnavailable;
  const char* too_large = kInvalidResponse;
};

// One JSON call to the backend (15 s, 5 s to connect, no redirects, no-store, replies
// capped at 32768 bytes). A body that is empty or not JSON comes back as null.
std::expected<DeviceResponse, std::string> wire(const support::url::Url& base, std::string_view path,
                                                Method method, std::optional<std::string_view> bearer,
                                                const std::optional<support::json::Value>& body,
                                                const WireTexts& texts = {});

enum class Revocation { confirmed, not_confirmed };
std::expected<Revocation, std::string> revoke(const support::url::Url& base,
                                              const credential_store::StoredDevice& record);

std::expected<DeviceResponse, std::string> transition(DeviceRuntime& runtime, game::GameRuntime& game,
                                                      const support::url::Url& base, DeviceOperation op,
                                                      const std::optional<std::string>& username,
                                                      const std::optional<std::string>& password);

// The command: checks the configured base address, then runs the operation.
std::expected<support::json::Value, std::string> device_request(DeviceRuntime& runtime, game::GameRuntime& game,
                                                                DeviceOperation op,
                                                                const std::optional<std::string>& username,
                                                                const std::optional<std::string>& password);

}  // namespace device
