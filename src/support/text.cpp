/*
 * Checks UTF-8 byte by byte for two uses: replacing what is invalid and trimming Unicode white
 * space. Both rest on sequence(), whose sign tells a valid length from an invalid one and whose
 * size tells how far to move.
 */
#include "support/text.hpp"

namespace support::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or of the maximal invalid prefix
// (negative) that one replacement character stands for.
int sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need = 0;
  // The limits for the second byte. Raised after E0 and F0 they exclude overlong forms; lowered
  // after ED they exclude surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  for (int k = 1; k <= need; ++k) {
    // The byte that breaks the sequence is not counted, so it is examined anew: E2 41 gives -1 and
    // the 'A' is kept. E2 82 at the end of the text gives -2, one replacement for both bytes.
    if (i + k >= s.size()) return -k;
    const unsigned char n = b(i + k);
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return -k;
  }
  return need + 1;
}

// The code points with the White_Space property.
constexpr bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid sequence of `n` bytes at `p`.
char32_t decode(const unsigned char* p, int n) {
  if (n == 1) return p[0];
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 80 83 goes
  // 0x2, 0x80, 0x2003.
  char32_t c = p[0] & (0x7F >> n);
  for (int k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const int n = sequence(text.substr(0, end), begin);
    if (n <= 0 || !white_space(decode(bytes + begin, n))) break;
    begin += static_cast<std::size_t>(n);
  }
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead byte, never past `begin`.
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
    const int n = sequence(text.substr(0, end), start);
    // The sequence has to end exactly at `end`. For a space followed by a stray 0x80 it stops one
    // byte short, and trimming ends there.
    if (n <= 0 || start + static_cast<std::size_t>(n) != end || !white_space(decode(bytes + start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows into three.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += -n;
    }
  }
  return out;
}

}  // namespace support::text
