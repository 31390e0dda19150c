// Account-side helpers shared by every backend caller: the check of the compiled-in
// backend base address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace account {

inline constexpr const char* kInvalidEndpoint = "Invalid Backend endpoint";

// The base address parsed: https (or http for localhost, 127.0.0.1 and [::1] only), no
// user name, password, query or fragment, path "/". Its text form ends in "/". The port
// is not checked.
std::expected<support::url::Url, std::string> base_url(std::string_view text);

}  // namespace account
