// UTF-8 checks for texts that come from files and other programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support::utf8 {

bool valid(std::string_view text);

// Every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append(std::string& out, std::uint32_t code_point);

}  // namespace support::utf8
