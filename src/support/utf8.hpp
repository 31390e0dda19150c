// UTF-8 checks for texts that come from files and other programs.
#pragma once

#include <string>
#include <string_view>

namespace support::utf8 {

bool valid(std::string_view text);

// Every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace support::utf8
