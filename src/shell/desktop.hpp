// What the setup step and the window-event handler get from the desktop shell beyond
// the application handle: the notice component, the default icon and the tray.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/context.hpp"

namespace shell {

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle, Other };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  bool released = false;  // a click: the button went up again
};

struct TraySpec {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::vector<MenuItem> menu;  // in this order
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_icon;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Makes desktop notices available to AppHandle::notify.
  virtual std::expected<void, std::string> register_notices() = 0;
  virtual std::optional<Icon> default_window_icon() const = 0;
  // Builds the tray icon with its menu; the shell keeps it for the life of the application.
  virtual std::expected<void, std::string> add_tray(TraySpec spec) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  bool prevent_close = false;  // set by the handler to keep a requested close from happening
};

}  // namespace shell
