// The signed launcher-update feed: envelope, manifest and receipt, and the one check
// every envelope passes before the launcher acts on it. Pure: no files.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "update/manifest.hpp"

namespace self_update {

inline constexpr const char* kBadHex = "Некорректная подпись обновления";
inline constexpr const char* kHexDecodeFailed = "Некорректная подпись";
inline constexpr const char* kBadKey = "Ошибка ключа подписи";
inline constexpr const char* kCanonicalFailed = "Ошибка manifest";
inline constexpr const char* kSignatureFailed = "Подпись обновления Launcher не прошла проверку";
inline constexpr const char* kBadManifest = "Некорректный manifest Launcher";
inline constexpr const char* kBadVersion = "Некорректная версия";
inline constexpr const char* kBadRunningVersion = "Некорректная установленная версия";
inline constexpr const char* kUnsafeUpdate = "Небезопасное или устаревшее обновление Launcher";
inline constexpr const char* kBadHistory = "Повреждена история обновлений";

inline constexpr std::string_view kFeedPath = "/launcher/macos-aarch64/latest/update.json";
inline constexpr std::string_view kVersionsPath = "/launcher/macos-aarch64/versions/";
inline constexpr std::string_view kInstallerName = "/BRANTOVER-Launcher-aarch64.app.zip";
inline constexpr std::string_view kKind = "launcher";
inline constexpr std::uint64_t kMinSize = 2;
inline constexpr std::uint64_t kMaxSize = 536870912;  // 512 MiB

using Key = std::array<std::uint8_t, 32>;

// The same signed document as the game release's: `manifest` kept as parsed (a key
// repeated inside it kept its last value) and `signature`.
using Envelope = update::Envelope;

struct Manifest {
  std::uint32_t schemaVersion = 0;
  std::string kind;
  std::string version;
  std::uint64_t sequence = 0;
  std::string installerUrl;
  std::uint64_t size = 0;
  std::string sha256;
  bool mandatory = false;
  bool approved = false;
};

// The highest feed accepted so far; sequence 0 and no version before the first.
struct Receipt {
  std::uint64_t sequence = 0;
  std::string version;
};

// Strict reading of each record; the error is a description for logs, callers show
// their own text.
std::expected<Envelope, std::string> read_envelope(std::string_view bytes);
std::string write_envelope(const Envelope& envelope);
bool same_envelope(const Envelope& a, const Envelope& b);
std::expected<Manifest, std::string> read_manifest(const support::json::Value& value);
std::expected<Receipt, std::string> read_receipt(std::string_view bytes);
std::string write_receipt(const Receipt& receipt);

// 64 lowercase hexadecimal digits to 32 bytes.
std::expected<Key, std::string> hex(std::string_view text);

// The only address the manifest of `version` may name for its installer.
std::string installer_url(std::string_view version);

// The built-in launcher-update key, trimmed and decoded.
std::expected<Key, std::string> update_key();

std::expected<Manifest, std::string> verify_policy(const Envelope& envelope, std::string_view running,
                                                   const Receipt& receipt, const Key& key,
                                                   bool waive_approval);

// verify_policy with the built-in key and the approval rule in force.
std::expected<Manifest, std::string> verify(const Envelope& envelope, std::string_view running,
                                            const Receipt& receipt);

}  // namespace self_update
