#include "update/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "build_settings.hpp"
#include "support/ascii.hpp"
#include "support/background.hpp"
#include "support/canonical.hpp"
#include "support/crypto.hpp"
#include "support/json_reader.hpp"
#include "support/large_pages.hpp"
#include "update/path_policy.hpp"

namespace update {
namespace {

namespace json = support::json;

constexpr json::Field kEnvelopeFields[] = {{"manifest"}, {"signature"}};
constexpr json::RecordSpec kEnvelopeSpec{"Envelope", kEnvelopeFields, 2};

constexpr json::Field kManifestFields[] = {{"schemaVersion"}, {"version"},          {"sequence"},
                                           {"platform"},      {"minecraftVersion"}, {"neoForgeVersion"},
                                           {"files"}};
constexpr json::RecordSpec kManifestSpec{"Manifest", kManifestFields, 7};

constexpr json::Field kEntryFields[] = {{"path"}, {"size"}, {"sha256"}, {"url"}, {"mode"}};
constexpr json::RecordSpec kEntrySpec{"Entry", kEntryFields, 5};

// A string field; with `take`, moved out of a value that is dropped afterwards.
std::expected<std::string, std::string> string_field(const json::Value& value, bool take) {
  if (take && value.is_string()) return std::move(const_cast<json::Value&>(value).get_ref<std::string&>());
  return json::as_string(value);
}

std::expected<Entry, std::string> read_entry(const json::Value& value, bool take) {
  auto f = json::fields(value, kEntrySpec);
  if (!f) return std::unexpected(f.error());
  auto path = string_field(*(*f)[0], take);
  auto size = json::as_uint<std::uint64_t>(*(*f)[1]);
  auto sha = string_field(*(*f)[2], take);
  auto url = string_field(*(*f)[3], take);
  auto mode = string_field(*(*f)[4], take);
  for (const std::string* e : {path ? nullptr : &path.error(), size ? nullptr : &size.error(),
                               sha ? nullptr : &sha.error(), url ? nullptr : &url.error(),
                               mode ? nullptr : &mode.error()})
    if (e) return std::unexpected(*e);
  return Entry{std::move(*path), *size, std::move(*sha), std::move(*url), std::move(*mode)};
}

std::expected<Manifest, std::string> read_manifest_value(const json::Value& value, bool take);



std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool compatible(const Manifest& m) {
  return m.schemaVersion == 1 && m.platform == kPlatform && m.minecraftVersion == kMinecraftVersion &&
         m.neoForgeVersion == kNeoForgeVersion && m.version.size() >= 6 && m.version.size() <= 64 &&
         m.version.starts_with(kVersionPrefix) && m.sequence != 0 && !m.files.empty() &&
         m.files.size() <= kMaxFiles;
}

}  // namespace

std::expected<Envelope, std::string> read_envelope_value(json::Value value, bool repeated) {
  if (repeated) return std::unexpected("duplicate field in Envelope");
  auto f = json::fields(value, kEnvelopeSpec);
  if (!f) return std::unexpected(f.error());
  auto signature = json::as_string(*(*f)[1]);
  if (!signature) return std::unexpected(signature.error());
  // Moved, not copied: the value is not yet trusted and may nest deeply.
  return Envelope{std::move(const_cast<json::Value&>(*(*f)[0])), std::move(*signature)};
}

std::expected<Envelope, std::string> read_envelope(std::string_view bytes) {
  auto parsed = json::parse_noting_duplicates(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  bool repeated = parsed->repeated_in(parsed->value);
  return read_envelope_value(std::move(parsed->value), repeated);
}

constexpr std::string_view kEnvelopeHead = "{\"manifest\":";

namespace {

// The plain shape of a release, read in one sweep of the bytes. Any event it does not
// expect (an array in place of a record, a key unknown or repeated, another type, a
// number the field cannot hold, broken JSON) ends it without a result, and the general
// reader takes over: the outcome and every text stay as that reader gives them.
using Event = json::Reader::Event;

bool plain_string(json::Reader& in, std::string& out) {
  if (in.next() != Event::String) return false;
  out.assign(in.text());
  return true;
}

bool plain_unsigned(json::Reader& in, std::uint64_t max, std::uint64_t& out) {
  if (in.next() != Event::Unsigned || in.number() > max) return false;
  out = in.number();
  return true;
}

// Marks field `bit` as read; false when it was already.
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & (1u << bit)) return false;
  seen |= 1u << bit;
  return true;
}

// After an entry's opening brace.
bool plain_entry(json::Reader& in, Entry& e) {
  unsigned seen = 0;
  for (Event ev; (ev = in.next()) != Event::EndObject;) {
    if (ev != Event::Key) return false;
    std::string_view k = in.text();
    bool ok = k == "path"     ? first_time(seen, 0) && plain_string(in, e.path)
              : k == "size"   ? first_time(seen, 1) && plain_unsigned(in, UINT64_MAX, e.size)
              : k == "sha256" ? first_time(seen, 2) && plain_string(in, e.sha256)
              : k == "url"    ? first_time(seen, 3) && plain_string(in, e.url)
              : k == "mode"   ? first_time(seen, 4) && plain_string(in, e.mode)
                              : false;
    if (!ok) return false;
  }
  return seen == 0x1F;
}

// One member as the canonical writer writes it, after `head` (its separator and key).
void member(std::string& out, std::string_view head, std::string_view text) {
  out += head;
  support::canonical::append_string(out, text);
}
void member(std::string& out, std::string_view head, std::uint64_t n) {
  out += head;
  out += std::to_string(n);
}

// Members in ascending key order, as the canonical writer puts them.
void append_entry(std::string& out, const Entry& e) {
  member(out, "{\"mode\":", e.mode);
  member(out, ",\"path\":", e.path);
  member(out, ",\"sha256\":", e.sha256);
  member(out, ",\"size\":", e.size);
  member(out, ",\"url\":", e.url);
  out += '}';
}

// The canonical text as the reading writes it. A release is usually sent in that form
// already: while what is written matches the bytes read, nothing is copied, and the
// text is then the leading part of those bytes. Once the two part, the part that
// matched is copied and the rest is written as it comes.
class CanonicalText {
 public:
  explicit CanonicalText(std::string_view in) : in_(in) {}

  void add(std::string_view piece) {
    if (!parted_) {
      if (in_.substr(matched_, piece.size()) == piece) {
        matched_ += piece.size();
        return;
      }
      out_ = matched_copy(in_.size() + 64);
      parted_ = true;
    }
    out_ += piece;
  }

  // Room for a piece written a few members at a time, then added; empty on each call.
  std::string& scratch() {
    scratch_.clear();
    return scratch_;
  }

  std::size_t size() const { return parted_ ? out_.size() : matched_; }

  // The text; `owner`, when given, holds the bytes read and gives its buffer up when
  // they were already canonical.
  std::string take(std::string* owner) {
    if (parted_) return std::move(out_);
    if (owner) {
      owner->resize(matched_);
      return std::move(*owner);
    }
    return matched_copy(matched_);
  }

 private:
  // The bytes matched so far, in room for `room`, which asks for large pages.
  std::string matched_copy(std::size_t room) const {
    std::string copy;
    copy.reserve(room);
    support::prefer_large_pages(copy.data(), copy.capacity());
    copy.assign(in_.substr(0, matched_));
    return copy;
  }

  std::string_view in_;
  std::size_t matched_ = 0;
  bool parted_ = false;
  std::string out_;
  std::string scratch_;
};

// The shortest entry that can pass its check: `{"path":"","size":0,"sha256":"` with 64
// digits and `","url":"","mode":""}`, less the few bytes its path and url take at least.
constexpr std::size_t kLeastEntryBytes = 110;

bool plain_files(json::Reader& in, std::vector<Entry>& files, CanonicalText& out) {
  if (in.next() != Event::BeginArray) return false;
  // Room for as many entries as the bytes left can hold, up to one past what a release may list.
  files.reserve(std::min<std::size_t>(in.left() / kLeastEntryBytes, kMaxFiles + 1));
  support::prefer_large_pages(files.data(), files.capacity() * sizeof(Entry));
  for (Event ev; (ev = in.next()) != Event::EndArray;) {
    Entry e;
    if (ev != Event::BeginObject || !plain_entry(in, e)) return false;
    std::string& piece = out.scratch();
    if (!files.empty()) piece += ',';
    append_entry(piece, e);
    out.add(piece);
    files.push_back(std::move(e));
  }
  return true;
}

// The manifest object; `files` sorts first, so its entries go straight into the
// canonical text and the other fields follow once the object is closed.
bool plain_manifest(json::Reader& in, Manifest& m, CanonicalText& out) {
  if (in.next() != Event::BeginObject) return false;
  out.add("{\"files\":[");
  unsigned seen = 0;
  std::uint64_t schema = 0;
  for (Event ev; (ev = in.next()) != Event::EndObject;) {
    if (ev != Event::Key) return false;
    std::string_view k = in.text();
    bool ok = k == "files"              ? first_time(seen, 0) && plain_files(in, m.files, out)
              : k == "minecraftVersion" ? first_time(seen, 1) && plain_string(in, m.minecraftVersion)
              : k == "neoForgeVersion"  ? first_time(seen, 2) && plain_string(in, m.neoForgeVersion)
              : k == "platform"         ? first_time(seen, 3) && plain_string(in, m.platform)
              : k == "schemaVersion"    ? first_time(seen, 4) && plain_unsigned(in, UINT32_MAX, schema)
              : k == "sequence"         ? first_time(seen, 5) && plain_unsigned(in, UINT64_MAX, m.sequence)
              : k == "version"          ? first_time(seen, 6) && plain_string(in, m.version)
                                        : false;
    if (!ok) return false;
  }
  if (seen != 0x7F) return false;
  m.schemaVersion = static_cast<std::uint32_t>(schema);
  std::string& tail = out.scratch();
  member(tail, "],\"minecraftVersion\":", m.minecraftVersion);
  member(tail, ",\"neoForgeVersion\":", m.neoForgeVersion);
  member(tail, ",\"platform\":", m.platform);
  member(tail, ",\"schemaVersion\":", std::uint64_t{m.schemaVersion});
  member(tail, ",\"sequence\":", m.sequence);
  member(tail, ",\"version\":", m.version);
  tail += '}';
  out.add(tail);
  return true;
}

// `owner`, when given, holds `bytes`, and its buffer may become the text.
std::optional<SignedText> read_plain(std::string_view bytes, std::string* owner) {
  json::Reader in(bytes);
  SignedText read;
  Manifest& m = read.manifest.emplace();
  CanonicalText out(bytes);
  out.add(kEnvelopeHead);
  if (in.next() != Event::BeginObject) return std::nullopt;
  unsigned seen = 0;
  for (Event ev; (ev = in.next()) != Event::EndObject;) {
    if (ev != Event::Key) return std::nullopt;
    std::string_view k = in.text();
    bool ok = k == "manifest"    ? first_time(seen, 0) && plain_manifest(in, m, out)
              : k == "signature" ? first_time(seen, 1) && plain_string(in, read.envelope.signature)
                                 : false;
    if (!ok) return std::nullopt;
  }
  if (seen != 0x3 || in.next() != Event::End) return std::nullopt;
  read.text.manifest_length = out.size() - kEnvelopeHead.size();
  std::string& tail = out.scratch();
  member(tail, ",\"signature\":", read.envelope.signature);
  tail += '}';
  out.add(tail);
  read.text.bytes = out.take(owner);
  return read;
}

}  // namespace

bool LeadingEntries::feed(std::string_view piece, bool last) {
  // An entry longer than this is no entry a release lists.
  constexpr std::size_t kMostKept = 1 << 20;
  if (done_) return false;
  pending_.append(piece);
  // The rest of the list reads as a list of its own: its comma gives way to the "[".
  if (in_list_ && pending_.size() > 1 && pending_[1] == ',') pending_.erase(1, 1);
  // What the bytes so far do not settle waits for the next piece, within bounds.
  auto wait = [&] {
    done_ = last || pending_.size() > kMostKept;
    return !done_;
  };
  json::Reader in(pending_);
  auto key = [&](std::string_view name) { return in.next() == Event::Key && in.text() == name; };
  if (!in_list_ && (in.next() != Event::BeginObject || !key("manifest") || in.next() != Event::BeginObject ||
                    !key("files") || in.next() != Event::BeginArray))
    return wait();
  if (in_list_ && in.next() != Event::BeginArray) return wait();
  in_list_ = true;
  std::size_t given = pending_.size() - in.left();  // up to the end of the last entry handed out
  for (;;) {
    const Event ev = in.next();
    if (ev == Event::EndArray) {  // the whole list is out
      done_ = true;
      return false;
    }
    Entry e;
    if (ev != Event::BeginObject || !plain_entry(in, e)) break;
    given = pending_.size() - in.left();
    if (!each_(std::move(e))) {
      done_ = true;
      return false;
    }
  }
  pending_.replace(0, given, "[");
  return wait();
}

namespace {

std::expected<SignedText, std::string> read_signed(std::string_view bytes, std::string* owner) {
  if (auto plain = read_plain(bytes, owner)) return std::move(*plain);
  auto envelope = read_envelope(bytes);
  if (!envelope) return std::unexpected(envelope.error());
  SignedText read;
  read.text = envelope_text(*envelope, bytes.size() + 64);
  read.envelope = std::move(*envelope);
  return read;
}

}  // namespace

std::expected<SignedText, std::string> read_signed(std::string_view bytes) { return read_signed(bytes, nullptr); }

std::expected<SignedText, std::string> read_signed(std::string&& bytes) {
  const std::string_view view = bytes;
  return read_signed(view, &bytes);
}

std::string write_envelope(const Envelope& envelope) { return envelope_text(envelope).bytes; }

EnvelopeText envelope_text(const Envelope& envelope, std::size_t size_hint) {
  EnvelopeText text;
  text.bytes.reserve(size_hint);
  support::prefer_large_pages(text.bytes.data(), text.bytes.capacity());
  text.bytes = kEnvelopeHead;
  support::canonical::append(text.bytes, envelope.manifest);
  text.manifest_length = text.bytes.size() - kEnvelopeHead.size();
  text.bytes += ",\"signature\":";
  support::canonical::append_string(text.bytes, envelope.signature);
  text.bytes += '}';
  return text;
}

std::string_view EnvelopeText::canonical() const {
  return std::string_view(bytes).substr(kEnvelopeHead.size(), manifest_length);
}

std::string canonical_manifest(const json::Value& manifest) {
  return support::canonical::bytes(manifest);
}

bool same_manifest(const json::Value& a, const json::Value& b) {
  return support::canonical::bytes(a) == support::canonical::bytes(b);
}

std::expected<Manifest, std::string> read_manifest(const json::Value& value) {
  return read_manifest_value(value, false);
}

namespace {

std::expected<Manifest, std::string> read_manifest_value(const json::Value& value, bool take) {
  auto f = json::fields(value, kManifestSpec);
  if (!f) return std::unexpected(f.error());
  Manifest m;
  auto schema = json::as_uint<std::uint32_t>(*(*f)[0]);
  if (!schema) return std::unexpected(schema.error());
  m.schemaVersion = *schema;
  auto version = json::as_string(*(*f)[1]);
  if (!version) return std::unexpected(version.error());
  m.version = std::move(*version);
  auto sequence = json::as_uint<std::uint64_t>(*(*f)[2]);
  if (!sequence) return std::unexpected(sequence.error());
  m.sequence = *sequence;
  for (auto [i, out] : {std::pair{3, &m.platform}, {4, &m.minecraftVersion}, {5, &m.neoForgeVersion}}) {
    auto s = json::as_string(*(*f)[i]);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  const json::Value& files = *(*f)[6];
  if (!files.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(files)));
  m.files.reserve(files.size());
  for (const json::Value& e : files) {
    auto entry = read_entry(e, take);
    if (!entry) return std::unexpected(entry.error());
    m.files.push_back(std::move(*entry));
  }
  return m;
}

}  // namespace

std::expected<Key, std::string> unhex(std::string_view text) {
  Key out{};
  if (!support::crypto::unhex(text, out)) return std::unexpected(kBadSignatureOrHash);
  return out;
}

bool secure_url(const support::url::Url& url) {
  bool transport = url.scheme == "https" ||
                   (url.scheme == "http" &&
                    (url.host == "[::1]" || url.host == "127.0.0.1" || url.host == "localhost"));
  return transport && url.username.empty() && !url.password && !url.query && !url.fragment;
}

std::expected<ReleaseSettings, std::string> production_settings() {
  // The base setting ends in "/"; the channel path brings its own.
  std::string_view base = config::api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string text = fmt::format("{}{}{}{}", base, kChannelsPrefix, config::release_channel, kManifestPath);
  auto url = support::url::parse(text);
  if (!url) return std::unexpected(kBadReleaseUrl);
  auto key = unhex(trim(config::release_public_key));
  if (!key) return std::unexpected(key.error());
  return ReleaseSettings{std::move(*url), *key};
}

std::expected<Manifest, std::string> authenticated(const Envelope& envelope,
                                                   const ReleaseSettings& settings) {
  // 1. What the signature covers.
  return authenticated(envelope, canonical_manifest(envelope.manifest), settings);
}

namespace {

// `manifest`: as read from the envelope (step 5), its failure reported only after the signature's.
std::expected<Manifest, std::string> check(std::string_view signature_text, std::string_view bytes,
                                           const ReleaseSettings& settings,
                                           std::expected<Manifest, std::string> manifest);

}  // namespace

std::expected<Manifest, std::string> authenticated(const Envelope& envelope, std::string_view canonical,
                                                   const ReleaseSettings& settings) {
  return check(envelope.signature, canonical, settings, read_manifest_value(envelope.manifest, false));
}

std::expected<Manifest, std::string> authenticated(Envelope&& envelope, std::string_view canonical,
                                                   const ReleaseSettings& settings) {
  // The entries' texts move out of the value, which is dropped.
  auto schema = read_manifest_value(envelope.manifest, true);
  auto manifest = check(envelope.signature, canonical, settings, std::move(schema));
  envelope = Envelope{};
  return manifest;
}

std::expected<Manifest, std::string> authenticated(SignedText& read, const ReleaseSettings& settings) {
  std::expected<Manifest, std::string> schema =
      read.manifest ? std::move(*read.manifest) : read_manifest_value(read.envelope.manifest, true);
  read.manifest.reset();
  auto manifest = check(read.envelope.signature, read.text.canonical(), settings, std::move(schema));
  read.envelope = Envelope{};
  return manifest;
}

namespace {

// Paths compared without ASCII letter case, held as views of the entries' own texts: one
// flat table sized up front, no copy and no allocation per path. A slot keeps part of
// the hash beside the path's number, so a probe reads a path's bytes only when that
// part matches.
class FoldedPaths {
 public:
  explicit FoldedPaths(std::size_t count) : slots_(std::bit_ceil(2 * count + 2)) { paths_.reserve(count); }

  // False when a path equal to `path` but for letter case is already in. The path is
  // ASCII (the path rule has passed).
  bool insert(std::string_view path) {
    const std::uint64_t h = hash(path);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        paths_.push_back(path);
        slots_[i] = std::uint64_t{tag} << 32 | paths_.size();
        return true;
      }
      if (slot >> 32 == tag && support::ascii::equal_ignoring_case(paths_[(slot & 0xffffffff) - 1], path))
        return false;
    }
  }

 private:
  // ASCII upper-case letters of eight bytes at once made lower-case.
  static std::uint64_t fold(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t at_least_a = w + (0x80 - 'A') * ones;  // no carries: every byte is below 0x80
    const std::uint64_t past_z = w + (0x80 - 'Z' - 1) * ones;
    return w | ((at_least_a & ~past_z & 0x80 * ones) >> 2);
  }

  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = s.size() * 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < s.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, std::min<std::size_t>(8, s.size() - i));
      h = (h ^ fold(w)) * 0xff51afd7ed558ccdull;
      h ^= h >> 29;
    }
    return h;
  }

  std::vector<std::uint64_t> slots_;  // hash's upper half, then the path's number from 1; 0 = empty
  std::vector<std::string_view> paths_;
};

// 7. One entry. `seen` holds the paths before it; `passed_head` is the text before the
// digest of an object URL that passed: another URL of exactly that text followed by its
// own (valid, lowercase hexadecimal) digest parses the same way and passes too, so it is
// not parsed again.
const char* entry_refusal(const Entry& e, const ReleaseSettings& settings, FoldedPaths& seen,
                          std::uint64_t& total, std::string& passed_head) {
  if (!path_policy(e.path, e.mode) || !seen.insert(e.path) || e.size > kMaxEntrySize || !unhex(e.sha256))
    return kBadAllowlist;
  total += e.size;
  if (!passed_head.empty() && e.url.size() == passed_head.size() + e.sha256.size() &&
      e.url.starts_with(passed_head) && e.url.ends_with(e.sha256))
    return nullptr;
  auto url = support::url::parse(e.url);
  if (!url) return kUnparsableDownloadUrl;
  bool same_origin = url->scheme == settings.manifest_url.scheme && url->host == settings.manifest_url.host &&
                     url->port_or_default() == settings.manifest_url.port_or_default();
  if (!secure_url(*url) || !same_origin || !url->path.starts_with(kObjectsPrefix) ||
      std::string_view(url->path).substr(kObjectsPrefix.size()) != e.sha256)
    return kBadDownloadUrl;
  if (e.url.ends_with(e.sha256)) passed_head = e.url.substr(0, e.url.size() - e.sha256.size());
  return nullptr;
}

// 5 to 8: what the manifest says, once its signature holds.
std::expected<Manifest, std::string> policy(std::expected<Manifest, std::string> manifest,
                                            const ReleaseSettings& settings) {
  // 5. Schema.
  if (!manifest) return std::unexpected(kBadSchema);

  // 6. Compatibility.
  if (!compatible(*manifest)) return std::unexpected(kIncompatible);

  // 7. Every entry.
  FoldedPaths seen(manifest->files.size());
  std::uint64_t total = 0;
  std::string passed_head;
  for (const Entry& e : manifest->files)
    if (const char* refusal = entry_refusal(e, settings, seen, total, passed_head))
      return std::unexpected(refusal);

  // 8. Total size.
  if (total > kMaxTotalSize) return std::unexpected(kReleaseTooLarge);
  return manifest;
}

std::expected<Manifest, std::string> check(std::string_view signature_text, std::string_view bytes,
                                           const ReleaseSettings& settings,
                                           std::expected<Manifest, std::string> manifest) {
  // 2. The signer's key.
  if (!support::crypto::ed25519_point(settings.public_key)) return std::unexpected(kBadReleaseKey);

  // 3. Signature form.
  std::array<std::uint8_t, 64> signature{};
  if (!support::crypto::unhex(signature_text, signature)) return std::unexpected(kBadSignatureOrHash);

  // 4. Strict Ed25519. It reads only the bytes and the policy steps only the manifest,
  // so both run at once; a bad signature still wins over whatever the policy found, and
  // nothing the manifest says is acted on before both are done.
  support::Background<bool> verified([&] {
    return support::crypto::ed25519_verify(signature, bytes, settings.public_key);
  });
  auto checked = policy(std::move(manifest), settings);
  if (!verified.get()) return std::unexpected(kBadSignature);
  return checked;
}

}  // namespace

}  // namespace update
