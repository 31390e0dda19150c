/*
 * Makes random version-4 UUIDs and converts between sixteen bytes and text. The strict parser does
 * all digit checking; the lenient one only reduces other spellings to the hyphenated form and
 * passes them on.
 */
#include "support/uuid.hpp"

#include <sodium.h>

namespace support::uuid {

std::string v4() {
  Bytes b{};
  randombytes_buf(b.data(), b.size());
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant, so
  // 0xAB in byte 6 turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format(b);
}

std::string format(const Bytes& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    // `n` counts digits, not characters: even ones fill the high half of a byte. With 36
    // characters and four hyphens, exactly 32 digits fill the array.
    if (n % 2 == 0) out[n / 2] = static_cast<std::uint8_t>(v << 4);
    else out[n / 2] = static_cast<std::uint8_t>(out[n / 2] | v);
    ++n;
  }
  return out;
}

std::optional<Bytes> parse_any(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    // Setting bit 0x20 lower-cases ASCII letters and leaves ':' unchanged.
    for (std::size_t i = 0; i < kUrn.size(); ++i)
      if ((text[i] | 0x20) != kUrn[i]) return std::nullopt;
    return parse(text.substr(kUrn.size()));
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse(text.substr(1, 36));
  if (text.size() == 32) {
    std::string hyphenated;
    for (std::size_t i = 0; i < 32; ++i) {
      // Counted in digits; the hyphens land at text positions 8, 13, 18 and 23.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      if (text[i] == '-') return std::nullopt;
      hyphenated += text[i];
    }
    return parse(hyphenated);
  }
  return parse(text);
}

}  // namespace support::uuid
