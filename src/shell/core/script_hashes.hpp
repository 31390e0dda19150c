// The hash sources that let the page's scripts run under script-src: shared by the
// build-time generator of the asset table and by development builds, which hash the
// development server's pages as they are served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell::script_hashes {

// "'sha256-" + base64(SHA-256(bytes)) + "'"; empty when the digest cannot be made.
std::string hash_source(std::string_view bytes);

// Bodies of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace shell::script_hashes
