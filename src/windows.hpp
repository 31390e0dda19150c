// The window "main", the tray icon with its menu and the end-of-start notice: the setup
// step, the window-event handler and the actions they share.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "game.hpp"
#include "shell/app.hpp"
#include "shell/desktop.hpp"

namespace windows {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "launcher-tray";
inline constexpr std::string_view kTrayTooltip = "BRANTOVER Launcher";
inline constexpr std::string_view kOpenItem = "open-launcher";
inline constexpr std::string_view kOpenLabel = "Открыть Launcher";
inline constexpr std::string_view kExitItem = "exit-launcher";
inline constexpr std::string_view kExitLabel = "Выход";
inline constexpr std::string_view kMissingIcon = "Missing Launcher tray icon";
inline constexpr std::string_view kShowFailed = "Launcher window could not be shown";

// Registers notices, builds the tray icon and its menu, then starts the presence
// thread; the first failure ends it.
std::expected<void, std::string> setup(shell::AppHandle& app, shell::Desktop& desktop);

// Close requests of "main" while a start or update is under way only hide it; its
// destruction ends the application with code 0. Other windows are ignored.
void on_window_event(shell::AppHandle& app, std::string_view label, shell::WindowEvent& event);

// Shows, unminimizes and focuses the window "main".
std::expected<void, std::string> show_main(shell::AppHandle& app);

// The tray menu's items ("open-launcher", "exit-launcher"); other ids are ignored.
void menu_action(shell::AppHandle& app, std::string_view id);

// A released left click on the tray icon opens the launcher; other icon events do nothing.
void on_tray_icon(shell::AppHandle& app, const shell::TrayEvent& event);

// A later start of the launcher: bring the window to the front.
void on_second_start(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The notice at the end of a game start, unless the window has the focus.
void job_notice(shell::AppHandle& app, const game::GameStatus& status);

}  // namespace windows
