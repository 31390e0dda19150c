/*
 * Turns what the application asks of its shell into lines of one log. Each operation goes through
 * record(), which appends under the mutex, so background threads may report while a test takes a
 * copy with log().
 */
#include "support/recording_app.hpp"

#include "dispatcher.hpp"

namespace testing_support {

RecordingApp::RecordingApp(std::size_t blocking_threads) : runtime_(blocking_threads) {
  lib::manage_runtime_objects(state_);
}

std::expected<void, std::string> RecordingApp::show_main() {
  // Recorded before the window check, so a failed attempt shows in the log as well.
  record("show");
  if (!window_exists) return std::unexpected(std::string("window not found"));
  return {};
}

std::expected<void, std::string> RecordingApp::hide_main() {
  record("hide");
  if (!window_exists) return std::unexpected(std::string("window not found"));
  return {};
}

// Only noted: the process and its runtime carry on after this.
void RecordingApp::quit(int code) { record("quit " + std::to_string(code)); }

void RecordingApp::emit(const std::string& event, const support::json::Value& payload) {
  record("event " + event + " " + support::json::dump(payload));
}

void RecordingApp::notify(const std::string& title, const std::string& body) {
  record("notice " + title + "|" + body);
}

std::expected<void, std::string> RecordingApp::open_url(const std::string& url) {
  record("open " + url);
  return {};
}

std::vector<std::string> RecordingApp::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void RecordingApp::record(std::string line) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(line));
}

}  // namespace testing_support
