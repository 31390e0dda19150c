// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace support::text {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace support::text
