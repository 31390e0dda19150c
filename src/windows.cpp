/*
 * Connects the main window, the tray icon and later starts of the launcher to the application. The
 * callbacks installed by setup lead to menu_action, and a left click on the icon takes the same
 * path as the Open item, down to show_main. Closing the window and choosing Exit both look at the
 * game's state first: while it is STARTING, the launcher stays alive.
 */
#include "windows.hpp"

#include <cstdio>

#include "presence.hpp"
#include "shell/state.hpp"
#include "windows_notice.hpp"

namespace windows {

namespace {

bool starting(shell::AppHandle& app) {
  return game::game_status(app.state().get<game::GameRuntime>()).state == game::Phase::STARTING;
}

void report_show_failure() { std::fprintf(stderr, "%s\n", kShowFailed.data()); }

}  // namespace

// The tray callbacks hold a reference to app, so app must outlive the tray. Presence starts only
// once the tray has been added.
std::expected<void, std::string> setup(shell::AppHandle& app, shell::Desktop& desktop) {
  if (auto r = desktop.register_notices(); !r) return r;
  std::vector<shell::MenuItem> menu{{std::string(kOpenItem), std::string(kOpenLabel)},
                                    {std::string(kExitItem), std::string(kExitLabel)}};
  auto icon = desktop.default_window_icon();
  if (!icon) return std::unexpected(std::string(kMissingIcon));
  shell::TraySpec tray;
  tray.id = std::string(kTrayId);
  tray.icon = *icon;
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu = std::move(menu);
  tray.menu_on_left_click = false;
  tray.on_menu = [&app](std::string_view id) { menu_action(app, id); };
  tray.on_icon = [&app](const shell::TrayEvent& event) { on_tray_icon(app, event); };
  if (auto r = desktop.add_tray(std::move(tray)); !r) return r;
  presence::start(app);
  return {};
}

void on_window_event(shell::AppHandle& app, std::string_view label, shell::WindowEvent& event) {
  if (label != kMainWindow) return;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      if (starting(app)) {
        // Without this the window would be destroyed, and the Destroyed case below would quit in
        // the middle of a start.
        event.prevent_close = true;
        (void)app.hide_main();
      }
      break;
    case shell::WindowEventKind::Destroyed: app.quit(0); break;
    case shell::WindowEventKind::Other: break;
  }
}

std::expected<void, std::string> show_main(shell::AppHandle& app) { return app.show_main(); }

// Exit during a start shows the window instead of quitting; a failure to show it is reported only
// for the Open item.
void menu_action(shell::AppHandle& app, std::string_view id) {
  if (id == kOpenItem) {
    if (!show_main(app)) report_show_failure();
  } else if (id == kExitItem) {
    // A running game goes on: its lock keeper outlives the launcher.
    if (!starting(app)) app.quit(0);
    else (void)show_main(app);
  }
}

void on_tray_icon(shell::AppHandle& app, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEventKind::Click && event.button == shell::MouseButton::Left && event.released)
    menu_action(app, kOpenItem);
}

void on_second_start(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  if (!show_main(app)) report_show_failure();
}

void job_notice(shell::AppHandle& app, const game::GameStatus& status) {
  if (app.main_focused()) return;
  windows_notice::show(app, status.state);
}

}  // namespace windows

