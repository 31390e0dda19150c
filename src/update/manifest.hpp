// The signed release manifest: envelope, manifest and entries, release settings, and
// the one check every envelope passes before the updater acts on it. Pure: no files.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/url.hpp"

namespace update {

inline constexpr const char* kBadReleaseUrl = "Некорректный release URL";
inline constexpr const char* kBadReleaseKey = "Некорректный release key";
inline constexpr const char* kBadSignatureOrHash = "Некорректная подпись/hash";
inline constexpr const char* kBadSignature = "Подпись manifest недействительна";
inline constexpr const char* kBadSchema = "Некорректная схема manifest";
inline constexpr const char* kIncompatible = "Несовместимый manifest";
inline constexpr const char* kBadAllowlist = "Недопустимый allowlist manifest";
inline constexpr const char* kUnparsableDownloadUrl = "Некорректный download URL";
inline constexpr const char* kBadDownloadUrl = "Недопустимый download URL";
inline constexpr const char* kReleaseTooLarge = "Слишком большой release";

inline constexpr std::string_view kManifestPath = "/manifest.json";
inline constexpr std::string_view kChannelsPrefix = "/releases/channels/";
inline constexpr std::string_view kObjectsPrefix = "/releases/objects/";
inline constexpr std::string_view kPlatform = "macos-aarch64";
inline constexpr std::string_view kMinecraftVersion = "1.21.1";
inline constexpr std::string_view kNeoForgeVersion = "21.1.251";
inline constexpr std::string_view kVersionPrefix = "alpha-";
inline constexpr std::string_view kManaged = "managed";
inline constexpr std::string_view kSeed = "seed";
inline constexpr std::uint64_t kMaxFiles = 30000;
inline constexpr std::uint64_t kMaxEntrySize = 2147483648ull;    // 2 GiB
inline constexpr std::uint64_t kMaxTotalSize = 21474836480ull;   // 20 GiB

using Key = std::array<std::uint8_t, 32>;

// The signed document; also the installed receipt and the journal's two envelopes.
struct Envelope {
  support::json::Value manifest;  // as parsed; a repeated key kept its last value
  std::string signature;          // 128 lowercase hexadecimal digits when valid
};

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;
  std::string mode;  // "managed" or "seed"
};

struct Manifest {
  std::uint32_t schemaVersion = 0;
  std::string version;
  std::uint64_t sequence = 0;
  std::string platform;
  std::string minecraftVersion;
  std::string neoForgeVersion;
  std::vector<Entry> files;
};

struct ReleaseSettings {
  support::url::Url manifest_url;
  Key public_key{};
};

// Envelope from bytes: exactly `manifest` and `signature`, each once, or the
// two-element array; only white space after it. The error is a description.
std::expected<Envelope, std::string> read_envelope(std::string_view bytes);
// The same from a value already parsed (the journal's envelopes); `repeated` says a
// key repeated in the envelope object itself.
std::expected<Envelope, std::string> read_envelope_value(support::json::Value value, bool repeated);
// Compact JSON, keys `manifest`, `signature`, the manifest in canonical form.
std::string write_envelope(const Envelope& envelope);

// An envelope's compact JSON, written once: its manifest part is the canonical bytes
// that the signature covers, so one text serves the check, the comparisons and every
// record written from it.
struct EnvelopeText {
  std::string bytes;                // as write_envelope gives it
  std::size_t manifest_length = 0;  // of the canonical manifest inside it
  std::string_view canonical() const;
};
// `size_hint`: the expected length (the bytes it was read from), reserved up front.
EnvelopeText envelope_text(const Envelope& envelope, std::size_t size_hint = 0);

// An envelope read from bytes for the check, and written out once. A release nearly
// always has the plain shape (objects with their fields, each once, of the schema's
// types): then its entries are read straight from the bytes and no tree is built.
// Anything else is read as `read_envelope` reads it, with the same outcome.
struct SignedText {
  EnvelopeText text;
  Envelope envelope;                 // the signature; also the manifest value without `manifest`
  std::optional<Manifest> manifest;  // read on the way, not yet checked
};
std::expected<SignedText, std::string> read_signed(std::string_view bytes);
// The same; when the bytes are already canonical, their buffer becomes the text.
std::expected<SignedText, std::string> read_signed(std::string&& bytes);

// The entries that an envelope in the writer's own form lists first (its manifest's
// `files`, canonical order putting them ahead), read from its bytes as they come in
// pieces and handed out while `each` answers true. Stops at anything else: what it gave
// says nothing checked. Only an entry cut at a piece's end is kept until the next one.
class LeadingEntries {
 public:
  explicit LeadingEntries(std::function<bool(Entry&&)> each) : each_(std::move(each)) {}

  // The next piece, `last` when no more will come; false once no more entries will.
  bool feed(std::string_view piece, bool last);

 private:
  std::function<bool(Entry&&)> each_;
  std::string pending_;   // not read yet: the head, or "[" and the rest of the list
  bool in_list_ = false;  // the head is read
  bool done_ = false;
};

// The canonical bytes of a manifest value (what the signature covers).
std::string canonical_manifest(const support::json::Value& manifest);
// Structural equality of two manifest values: same keys and values, key order aside.
bool same_manifest(const support::json::Value& a, const support::json::Value& b);

// Schema only (all keys, each once, no others; or the positional array). Description.
std::expected<Manifest, std::string> read_manifest(const support::json::Value& value);

std::expected<Key, std::string> unhex(std::string_view text);
bool secure_url(const support::url::Url& url);
std::expected<ReleaseSettings, std::string> production_settings();

// Verifies the envelope and the release policy; the first failure's text.
std::expected<Manifest, std::string> authenticated(const Envelope& envelope,
                                                   const ReleaseSettings& settings);
// The same with the manifest's canonical bytes already written (`canonical_manifest`).
std::expected<Manifest, std::string> authenticated(const Envelope& envelope, std::string_view canonical,
                                                   const ReleaseSettings& settings);
// The same, consuming the envelope: the entries' texts move into the result rather
// than being copied, and the envelope is left empty.
std::expected<Manifest, std::string> authenticated(Envelope&& envelope, std::string_view canonical,
                                                   const ReleaseSettings& settings);
// The same for what `read_signed` gave: its parsed parts are used up, its text stays.
std::expected<Manifest, std::string> authenticated(SignedText& read, const ReleaseSettings& settings);

}  // namespace update
