// The desktop notice for the end of a game start.
#pragma once

#include <string_view>

#include "game.hpp"
#include "shell/app.hpp"

namespace windows_notice {

inline constexpr std::string_view kTitle = "BRANTOVER Launcher";
inline constexpr std::string_view kRunning = "Minecraft запущен";
inline constexpr std::string_view kFailed = "Не удалось запустить Minecraft. Откройте Launcher для подробностей.";

// Posts the notice for RUNNING or FAILED; STARTING and STOPPED post nothing.
void show(shell::AppHandle& app, game::Phase phase);

}  // namespace windows_notice
