// Canonical JSON: the bytes that release and launcher-update signatures cover.
// Compact, object members in ascending byte order of their keys at every depth,
// fixed string escapes, everything else (also '/' and non-ASCII) as its own bytes.
#pragma once

#include <string>
#include <string_view>

#include "support/json.hpp"

namespace support::canonical {

std::string bytes(const json::Value& value);
// The same, appended to `out`.
void append(std::string& out, const json::Value& value);

// Appends one JSON string with the canonical escapes.
void append_string(std::string& out, std::string_view text);

}  // namespace support::canonical
