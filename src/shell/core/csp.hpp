// The content security policy the page is served with.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::csp {

inline constexpr std::string_view kProduction =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: http://asset.localhost data: blob:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost; object-src 'none'; "
    "base-uri 'none'; frame-src 'none'; form-action 'none'";

inline constexpr std::string_view kDevelopment =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost http://localhost:1420 "
    "ws://localhost:1420; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

// Placeholders an HTML file may carry; each occurrence gets a fresh nonce.
inline constexpr std::string_view kScriptNonce = "{{BRANTOVER_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNonce = "{{BRANTOVER_STYLE_NONCE}}";

// Appends `sources` to the directive `name` of `policy` (separated by spaces); a
// policy without that directive gets it at the end.
std::string add_sources(std::string_view policy, std::string_view name,
                        std::span<const std::string> sources);

struct Page {
  std::string html;    // with its placeholders replaced
  std::string policy;  // the policy to send with it
};

// The served form of one HTML page: `base` with the script hash sources added to
// script-src, and a fresh nonce for each placeholder in `html`.
Page serve_html(std::string_view base, std::string html, std::span<const std::string> script_hashes);

}  // namespace shell::csp
