// The URL opener: hands a link to the desktop's default application. The GTK shell and
// the command driver both open links through here.
#pragma once

#include <expected>
#include <string>

namespace support::opener {

// Starts `xdg-open` directly (never through a shell) with the URL as its one argument
// and waits briefly for it: a missing opener, or one that exits non-zero, is an error
// (the system's reason). An opener still running after the wait has handed the link on.
std::expected<void, std::string> open(const std::string& url);

}  // namespace support::opener
