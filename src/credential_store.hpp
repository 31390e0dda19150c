// The trusted-device record, kept as one secret-store item per backend base address.
// The device flow is its only writer; other modules only read it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store/store.hpp"
#include "support/wipe.hpp"

namespace credential_store {

inline constexpr std::string_view kAccountPrefix = "BRANTOVER:Launcher:Device:v1:";
inline constexpr std::string_view kServiceSuffix = ".device.v1";
inline constexpr std::size_t kMaxStored = 2560;

inline constexpr const char* kUnavailable = "macOS Keychain unavailable";
inline constexpr const char* kInvalid = "Invalid secure credential";
inline constexpr const char* kStorageFailed = "Secure credential storage failed";
inline constexpr const char* kInvalidSize = "Invalid credential size";
inline constexpr const char* kWriteFailed = "macOS Keychain write failed";
inline constexpr const char* kRemovalFailed = "macOS Keychain removal failed";

struct StoredDevice {
  std::string deviceId;
  std::string secret;
  std::string endpoint;  // the base address as rendered, ending in "/"
  bool revokePending = false;

  ~StoredDevice() { support::wipe(secret); }
  bool operator==(const StoredDevice&) const = default;
};

// The item's account name: the prefix and the SHA-256 (hex) of the endpoint text.
std::string target(std::string_view endpoint);
// The item's service name: the application identifier and the suffix.
std::string service();

// The stored form: compact JSON, keys in declaration order. Both forms are cleared
// by the caller with support::wipe.
std::expected<std::string, std::string> serialize(const StoredDevice& record);
// The strict reader: object (any key order, unknown keys skipped, no repeats) or a
// four-element array; "Invalid secure credential" otherwise.
std::expected<StoredDevice, std::string> parse(std::string_view bytes);

namespace keychain {

// Absent, the record, or an error text. The contents are not judged here.
std::expected<std::optional<StoredDevice>, std::string> read(Store& store, std::string_view account);
std::expected<void, std::string> write(Store& store, std::string_view account, const StoredDevice& record);
// An item that is already gone counts as removed.
std::expected<void, std::string> remove(Store& store, std::string_view account);

// The same on the desktop's Secret Service.
std::expected<std::optional<StoredDevice>, std::string> read(std::string_view account);

}  // namespace keychain
}  // namespace credential_store
