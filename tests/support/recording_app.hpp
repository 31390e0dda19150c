// An application handle for tests: the real shared runtime objects and runtime, with
// every window change, notice, event, URL and quit recorded instead of shown.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/state.hpp"

namespace testing_support {

class RecordingApp final : public shell::AppHandle {
 public:
  // `blocking_threads` bounds the runtime's blocking pool (0: no task can be posted).
  explicit RecordingApp(std::size_t blocking_threads = 256);

  shell::State& state() override { return state_; }
  support::Runtime& runtime() override { return runtime_; }
  std::expected<void, std::string> show_main() override;
  std::expected<void, std::string> hide_main() override;
  bool main_focused() override { return focused; }
  shell::WindowWatch window_watch() override { return window_open; }
  void quit(int code) override;
  void emit(const std::string& event, const support::json::Value& payload) override;
  void notify(const std::string& title, const std::string& body) override;
  std::expected<void, std::string> open_url(const std::string& url) override;

  // What happened, one line each: "show", "hide", "quit 0", "notice TITLE|BODY", ...
  std::vector<std::string> log() const;

  bool focused = false;
  bool window_exists = true;  // false: show and hide fail as without a window
  // What a background thread sees of the window; false: the window has gone.
  std::shared_ptr<std::atomic<bool>> window_open = std::make_shared<std::atomic<bool>>(true);

 private:
  void record(std::string line);

  shell::State state_;
  support::Runtime runtime_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace testing_support
