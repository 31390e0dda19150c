// The GTK and WebKitGTK desktop shell: the window "main" with its web view, the page
// served from the embedded table, the command bridge, the tray icon and notices.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/context.hpp"
#include "shell/desktop.hpp"
#include "shell/state.hpp"

namespace shell {

struct Hooks {
  std::function<bool(AppHandle&, Invocation)> dispatch;
  std::function<std::expected<void, std::string>(AppHandle&, Desktop&)> setup;
  std::function<void(AppHandle&, std::string_view label, WindowEvent&)> window_event;
};

class GtkShell final : public AppHandle, public Desktop, public bridge::WindowOps {
 public:
  // GTK must be initialised on this thread, which becomes the main thread.
  GtkShell(State& state, const Context& context, Hooks hooks);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the window "main" from the configuration and runs the setup step.
  std::expected<void, std::string> open();
  // Runs the event loop until quit; returns the exit code.
  int run();
  // Runs `job` on the main thread: now when called there, else from the event loop.
  void on_main(std::function<void()> job);

  // AppHandle
  State& state() override { return state_; }
  support::Runtime& runtime() override { return *runtime_; }
  std::expected<void, std::string> show_main() override;
  std::expected<void, std::string> hide_main() override;
  bool main_focused() override { return focused_.load(); }
  WindowWatch window_watch() override { return window_alive_; }
  void quit(int code) override;
  void emit(const std::string& event, const support::json::Value& payload) override;
  void notify(const std::string& title, const std::string& body) override;
  std::expected<void, std::string> open_url(const std::string& url) override;

  // Desktop
  std::expected<void, std::string> register_notices() override;
  std::optional<Icon> default_window_icon() const override { return context_.default_icon; }
  std::expected<void, std::string> add_tray(TraySpec spec) override;

  // bridge::WindowOps (main thread)
  Answer run(std::string_view op, const support::json::Value& args) override;

  // For tests and the bridge's origin check.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkStatusIcon* tray() const { return tray_; }
  bool minimized() const { return minimized_; }
  static std::string page_origin();

 private:
  struct Signals;
  friend struct Signals;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  std::expected<void, std::string> show_main_now();
  void window_event(WindowEventKind kind, bool* prevent);
  static void bridge_path(WebKitURISchemeRequest* request);
  void bridge_message(WebKitUserContentManager* from, JSCValue* value, WebKitScriptMessageReply* reply);
  bool navigation_allowed(const char* uri) const;

  State& state_;
  const Context& context_;
  Hooks hooks_;
  std::unique_ptr<support::Runtime> runtime_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  TraySpec tray_spec_;
  bool notices_ = false;
  std::atomic<bool> focused_{false};
  std::shared_ptr<std::atomic<bool>> window_alive_ = std::make_shared<std::atomic<bool>>(false);
  bool minimized_ = false;
  int last_width_ = 0, last_height_ = 0;
  bridge::Subscriptions subscriptions_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace shell
