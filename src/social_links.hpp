// The two community links, opened in the system browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace social_links {

inline constexpr const char* kUnknownKind = "Неизвестная ссылка сообщества";
inline constexpr const char* kNoBrowser = "Не удалось открыть браузер";

// "telegram" or "discord" (exactly); the configured link goes to the shell's URL opener.
std::expected<void, std::string> open_community(shell::AppHandle& app, std::string_view kind);

}  // namespace social_links
