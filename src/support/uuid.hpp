// Version-4 UUIDs in lower-case hyphenated text, and parsing of any UUID text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::uuid {

using Bytes = std::array<std::uint8_t, 16>;

std::string v4();
std::string format(const Bytes& bytes);
// Accepts the hyphenated form (either case); other spellings are refused.
std::optional<Bytes> parse(std::string_view text);
// Also the other usual spellings: 32 digits without hyphens, in braces, or after
// "urn:uuid:" (either case).
std::optional<Bytes> parse_any(std::string_view text);

}  // namespace support::uuid
