// What command bodies may ask of the application around them. The GTK shell and the
// headless command driver each implement it; no module below knows which one it has.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "support/json.hpp"
#include "support/pool.hpp"

namespace shell {

class State;

// True while the application has its web-view window (a hidden one counts). Shared, so
// a background thread can watch it without reaching back into the application.
using WindowWatch = std::shared_ptr<const std::atomic<bool>>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual State& state() = 0;
  virtual support::Runtime& runtime() = 0;

  // Shows, unminimizes and focuses the main window.
  virtual std::expected<void, std::string> show_main() = 0;
  virtual std::expected<void, std::string> hide_main() = 0;
  virtual bool main_focused() = 0;
  virtual WindowWatch window_watch() = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void quit(int code) = 0;
  // Sends a native event to the page.
  virtual void emit(const std::string& event, const support::json::Value& payload) = 0;
  // Posts a desktop notice; failures are dropped.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Hands a URL to the system browser.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace shell
