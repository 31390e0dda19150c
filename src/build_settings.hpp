// Compiled-in configuration. The values come from one generated source per build
// configuration (production values by default; tests link their own loopback set).
#pragma once

#include <string_view>

namespace config {
extern const std::string_view api_base;       // backend base address, ends in "/"
extern const std::string_view api_host;       // production API host name
extern const std::string_view api_fallback;   // fixed IPv4 address and port of the API host
extern const std::string_view version;
extern const std::string_view build_label;
extern const std::string_view app_identifier;
extern const std::string_view release_channel;
extern const std::string_view release_public_key;  // hex
extern const std::string_view update_public_key;   // hex
extern const std::string_view telegram_link;
extern const std::string_view telegram_host;  // host of Telegram bot deep links
extern const std::string_view texture_host;   // host of the game vendor's skin textures
extern const std::string_view discord_link;
extern const std::string_view discord_client_id;
extern const bool development;  // dev server and web inspector
// The launcher executable's file name, also the package name; inside the bundle it is
// Contents/MacOS/<executable_name>.
extern const std::string_view executable_name;
// PEM authorities the self-update client trusts in place of the system's roots; empty
// (system roots only) in every production build.
extern const std::string_view update_roots;
}  // namespace config
