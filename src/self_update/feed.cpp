/*
 * Decides whether a signed update document may be acted on, and turns envelopes, manifests and
 * receipts into and out of JSON. The verify entry decodes the built-in key and hands it to
 * verify_policy, which checks the signature over the canonical manifest before reading its fields,
 * then both versions, then the rules in policy. The running version and the last receipt come from
 * the caller, so nothing is remembered between calls. A failed step ends the check with its own
 * text, and a Manifest comes back only when all steps pass.
 */
#include "self_update/feed.hpp"

#include <sodium.h>

#include <algorithm>

#include "build_settings.hpp"
#include "support/canonical.hpp"
#include "support/crypto.hpp"
#include "support/semver.hpp"

namespace self_update {
namespace {

namespace json = support::json;
namespace semver = support::semver;

// The order is a contract: read_manifest picks values by position, so index 3 must stay the
// sequence and index 8 the approval. Adding or moving a field means changing those indexes and the
// count below too.
constexpr json::Field kManifestFields[] = {{"schemaVersion"}, {"kind"},   {"version"},
                                           {"sequence"},      {"installerUrl"}, {"size"},
                                           {"sha256"},        {"mandatory"}, {"approved"}};
constexpr json::RecordSpec kManifestSpec{"LauncherManifest", kManifestFields, 9};

constexpr json::Field kReceiptFields[] = {{"sequence"}, {"version"}};
constexpr json::RecordSpec kReceiptSpec{"Receipt", kReceiptFields, 2};

// Uppercase is refused here because libsodium's decoder would accept it, giving one signature
// several spellings, while same_envelope compares signatures as text.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Each field's reader error is kept as the description.
template <typename T>
bool take(std::expected<T, std::string> from, T& to, std::string& error) {
  if (!from) {
    if (error.empty()) error = from.error();
    return false;
  }
  to = std::move(*from);
  return true;
}

// Rules 8.1 to 8.8; true when the manifest passes. `history` is set when the
// receipt's version does not parse.
bool policy(const Manifest& m, const semver::Version& version, const semver::Version& running,
            const Receipt& receipt, bool waive_approval, bool& history) {
  if (!(m.approved || waive_approval) || m.schemaVersion != 1 || m.kind != kKind) return false;
  // An equal sequence passes, so the release already recorded can be checked again: with 7 in the
  // receipt, 7 and 8 pass and 6 fails. Zero is refused even against an empty receipt.
  if (m.sequence == 0 || m.sequence < receipt.sequence) return false;
  if (semver::compare(version, running) < 0) return false;
  if (!receipt.version.empty()) {
    // One sequence number stands for one version; the texts must match exactly, not just compare
    // as equal versions.
    if (m.sequence == receipt.sequence && m.version != receipt.version) return false;
    auto seen = semver::parse(receipt.version);
    if (!seen) {
      history = true;
      return false;
    }
    // A higher sequence does not excuse an older version: with 1.4.0 in the receipt, 1.3.9 is
    // refused even when 1.3.0 is running.
    if (semver::compare(version, *seen) < 0) return false;
  }
  if (m.installerUrl != installer_url(m.version)) return false;
  if (m.size < kMinSize || m.size > kMaxSize) return false;
  // Only the form is tested and the decoded bytes are dropped. The install step later compares
  // this text with the archive's lowercase digest.
  return hex(m.sha256).has_value();
}

}  // namespace

std::expected<Envelope, std::string> read_envelope(std::string_view bytes) { return update::read_envelope(bytes); }

std::string write_envelope(const Envelope& envelope) { return update::write_envelope(envelope); }

bool same_envelope(const Envelope& a, const Envelope& b) {
  return a.signature == b.signature && update::same_manifest(a.manifest, b.manifest);
}

std::expected<Manifest, std::string> read_manifest(const json::Value& value) {
  auto f = json::fields(value, kManifestSpec);
  if (!f) return std::unexpected(f.error());
  const auto& v = *f;
  Manifest m;
  std::string error;
  // The chain stops at the first field that fails, so the error names that one and the partly
  // filled manifest is never returned.
  bool ok = take(json::as_uint<std::uint32_t>(*v[0]), m.schemaVersion, error) &&
            take(json::as_string(*v[1]), m.kind, error) && take(json::as_string(*v[2]), m.version, error) &&
            take(json::as_uint<std::uint64_t>(*v[3]), m.sequence, error) &&
            take(json::as_string(*v[4]), m.installerUrl, error) &&
            take(json::as_uint<std::uint64_t>(*v[5]), m.size, error) &&
            take(json::as_string(*v[6]), m.sha256, error) && take(json::as_bool(*v[7]), m.mandatory, error) &&
            take(json::as_bool(*v[8]), m.approved, error);
  if (!ok) return std::unexpected(error);
  return m;
}

std::expected<Receipt, std::string> read_receipt(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(value.error());
  auto f = json::fields(*value, kReceiptSpec);
  if (!f) return std::unexpected(f.error());
  Receipt r;
  std::string error;
  if (!take(json::as_uint<std::uint64_t>(*(*f)[0]), r.sequence, error) ||
      !take(json::as_string(*(*f)[1]), r.version, error))
    return std::unexpected(error);
  return r;
}

std::string write_receipt(const Receipt& receipt) {
  json::Value v = json::Value::object();
  v["sequence"] = receipt.sequence;
  v["version"] = receipt.version;
  return json::dump(v);
}

std::expected<Key, std::string> hex(std::string_view text) {
  auto key = update::unhex(text);
  if (!key) return std::unexpected(kBadHex);
  return *key;
}

std::string installer_url(std::string_view version) {
  std::string_view base = config::api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(kVersionsPath) + std::string(version) + std::string(kInstallerName);
}

std::expected<Key, std::string> update_key() {
  std::string_view text = config::update_public_key;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  // The npos test comes first because substr would throw on it when the text is all whitespace.
  // Otherwise the length spans first to last kept character: for " ab\n" that is 2 - 1 + 1 = 2.
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return hex(text);
}

std::expected<Manifest, std::string> verify_policy(const Envelope& envelope, std::string_view running,
                                                   const Receipt& receipt, const Key& key,
                                                   bool waive_approval) {
  // 1. The signer's key.
  if (!support::crypto::ed25519_point(key)) return std::unexpected(kBadKey);

  // 2. What the signature covers.
  const std::string signed_bytes = support::canonical::bytes(envelope.manifest);

  // 3. Signature form.
  if (!lower_hex(envelope.signature, 128)) return std::unexpected(kBadHex);
  std::array<std::uint8_t, 64> signature{};
  // The 128 digits checked above fill the 64 bytes exactly. With no end pointer passed, libsodium
  // reports failure unless the whole text was consumed.
  if (sodium_hex2bin(signature.data(), signature.size(), envelope.signature.data(), envelope.signature.size(),
                     nullptr, nullptr, nullptr) != 0)
    return std::unexpected(kHexDecodeFailed);

  // 4. Strict Ed25519.
  if (!support::crypto::ed25519_verify(signature, signed_bytes, key)) return std::unexpected(kSignatureFailed);

  // 5. Schema.
  auto manifest = read_manifest(envelope.manifest);
  if (!manifest) return std::unexpected(kBadManifest);

  // 6-7. Both versions.
  auto version = semver::parse(manifest->version);
  if (!version) return std::unexpected(kBadVersion);
  auto installed = semver::parse(running);
  if (!installed) return std::unexpected(kBadRunningVersion);

  // 8. The policy and its anti-rollback rules.
  bool history = false;
  if (!policy(*manifest, *version, *installed, receipt, waive_approval, history))
    return std::unexpected(history ? kBadHistory : kUnsafeUpdate);
  return manifest;
}

std::expected<Manifest, std::string> verify(const Envelope& envelope, std::string_view running,
                                            const Receipt& receipt) {
  auto key = update_key();
  if (!key) return std::unexpected(key.error());
  return verify_policy(envelope, running, receipt, *key, false);
}

}  // namespace self_update
