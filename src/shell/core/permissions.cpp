/*
 * Holds the fixed list of built-in operations the page may ask for and answers whether a given one
 * is on it. The names are grouped by area, and kGroups ties the arrays together for both the
 * lookup and the listing. Everything is constexpr, so nothing can be granted at run time and reads
 * need no lock. Permission is by listing alone: a name absent from the arrays is refused.
 */
#include "shell/core/permissions.hpp"

#include <array>

namespace shell::permissions {

namespace {

// The shell's default set plus five window actions (close, hide, minimize, start
// dragging, toggle maximize). Notices and the URL opener are not granted: those come
// only from native code.
constexpr std::array<std::string_view, 33> kWindow{
    "window.close", "window.hide", "window.minimize", "window.start_dragging", "window.toggle_maximize",
    "window.get_all_windows", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized",
    "window.is_maximized", "window.is_focused", "window.is_decorated", "window.is_resizable",
    "window.is_maximizable", "window.is_minimizable", "window.is_closable", "window.is_visible",
    "window.is_enabled", "window.is_always_on_top", "window.title", "window.theme", "window.current_monitor",
    "window.primary_monitor", "window.monitor_from_point", "window.available_monitors",
    "window.cursor_position", "window.activity_name", "window.scene_identifier",
    "window.internal_toggle_maximize"};

// Keep the written size equal to the number of names, here and in the other arrays. One name too
// many does not compile, but one too few leaves an empty entry at the end, and `allowed` would
// then accept an empty operation name.
constexpr std::array<std::string_view, 22> kMenu{
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at",
    "menu.items", "menu.get", "menu.popup", "menu.create_default", "menu.set_as_app_menu",
    "menu.set_as_window_menu", "menu.set_as_help_menu", "menu.set_as_windows_menu",
    "menu.text", "menu.set_text", "menu.is_enabled", "menu.set_enabled", "menu.is_checked",
    "menu.set_checked", "menu.set_accelerator", "menu.set_icon"};

constexpr std::array<std::string_view, 12> kTray{
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_template", "tray.set_menu", "tray.set_show_menu_on_left_click",
    "tray.set_temp_folder", "tray.set_title", "tray.set_tooltip", "tray.set_visible"};

constexpr std::array<std::string_view, 8> kApp{
    "app.name", "app.version", "app.identifier", "app.shell_version", "app.bundle_type",
    "app.supports_multiple_windows", "app.register_listener", "app.remove_listener"};

constexpr std::array<std::string_view, 8> kPath{
    "path.resolve", "path.resolve_directory", "path.normalize", "path.join",
    "path.dirname", "path.extname", "path.basename", "path.is_absolute"};

constexpr std::array<std::string_view, 5> kImage{"image.new", "image.from_bytes", "image.from_path",
                                                 "image.rgba", "image.size"};

// Listening and sending are separate grants: dropping "event.emit" would leave "event.listen"
// working.
constexpr std::array<std::string_view, 4> kEvent{"event.listen", "event.unlisten", "event.emit",
                                                 "event.emit_to"};

constexpr std::array<std::string_view, 4> kWebview{"webview.get_all_webviews", "webview.webview_position",
                                                   "webview.webview_size", "webview.internal_toggle_devtools"};

// An array even for a single name, so that it fits the same span as the others.
constexpr std::array<std::string_view, 1> kResources{"resources.close"};

// An array counts only once it is entered here; a new one left out is refused as a whole. The
// spans point at the arrays above, which last as long as the program.
constexpr std::array<Group, 9> kGroups{{
    {"window", kWindow},
    {"menu", kMenu},
    {"tray", kTray},
    {"app", kApp},
    {"path", kPath},
    {"image", kImage},
    {"event", kEvent},
    {"webview", kWebview},
    {"resources", kResources},
}};

}  // namespace

// The view stays valid for the whole run, so callers may keep it.
std::span<const Group> granted() { return kGroups; }

// Takes the full name with its prefix and compares it exactly, including case; the group's own
// name plays no part. "window.close" matches the first entry, while "window.set_title" passes
// through all the groups and ends in false.
bool allowed(std::string_view window, std::string_view operation) {
  // Any other window is refused before the lists are read, so a second window would have no
  // operations until this test changes.
  if (window != kMainWindow) return false;
  for (const auto& group : kGroups)
    for (auto op : group.operations)
      if (op == operation) return true;
  return false;
}

}  // namespace shell::permissions
