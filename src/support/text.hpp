// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace support::text {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either end; the
// text is valid UTF-8.
std::string_view trim_space(std::string_view text);

}  // namespace support::text
