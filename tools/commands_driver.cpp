// brantover-commands: a headless driver of the command dispatcher for tests and
// reviewers. Reads one JSON object per line on standard input,
//   {"cmd": NAME, "args": ANY, "id": ANY}   or   {"cmd": NAME, "raw": TEXT}
// and writes one line per answer, {"id":..,"ok":RESULT} or {"id":..,"err":TEXT}, in the
// order the answers arrive. What the commands ask of the application (events, URLs,
// notices, window changes, quit) is printed as {"event":NAME,"payload":JSON}.
// The launcher's helper switches are tried first, as the launcher does: a game started
// from here gets this program as its lock keeper.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "helper_modes.hpp"
#include "shell/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/state.hpp"
#include "support/opener.hpp"

namespace {
namespace json = support::json;

class DriverApp final : public shell::AppHandle {
 public:
  DriverApp() { lib::manage_runtime_objects(state_); }

  shell::State& state() override { return state_; }
  support::Runtime& runtime() override { return runtime_; }

  std::expected<void, std::string> show_main() override {
    print_event("show-window", nullptr);
    return {};
  }
  std::expected<void, std::string> hide_main() override {
    print_event("hide-window", nullptr);
    return {};
  }
  bool main_focused() override { return false; }
  // Stands for a window that stays open for the life of the driver.
  shell::WindowWatch window_watch() override { return window_; }
  void quit(int code) override { print_event("quit", code); }
  void emit(const std::string& event, const json::Value& payload) override { print_event(event, payload); }
  void notify(const std::string& title, const std::string& body) override {
    print_event("notice", json::Value{{"title", title}, {"body", body}});
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    print_event("open-url", url);
    return support::opener::open(url);
  }

  void print(const json::Value& line) {
    std::string text = json::dump(line) + "\n";
    std::lock_guard lock(out_mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // Waits for every task and blocking job before the process ends.
  void drain() {
    runtime_.tasks.wait_idle();
    runtime_.blocking.wait_idle();
    runtime_.tasks.wait_idle();
  }

 private:
  void print_event(const std::string& name, const json::Value& payload) {
    json::Value line = json::Value::object();
    line["event"] = name;
    line["payload"] = payload;
    print(line);
  }

  shell::State state_;
  support::Runtime runtime_;
  std::shared_ptr<std::atomic<bool>> window_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex out_mu_;
};

json::Value answer_line(const std::optional<json::Value>& id, const shell::Answer& answer) {
  json::Value line = json::Value::object();
  if (id) line["id"] = *id;
  if (answer) line["ok"] = *answer;
  else line["err"] = answer.error();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (lib::helper_mode(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) return 0;
  DriverApp app;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = json::parse(text, json::Duplicates::LastWins);
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      app.print(answer_line(std::nullopt, std::unexpected("driver: expected {\"cmd\": NAME, \"args\": ...}")));
      continue;
    }
    std::optional<json::Value> id;
    if (request->contains("id")) id = (*request)["id"];
    shell::Arguments args = json::Value::object();
    if (request->contains("raw") && (*request)["raw"].is_string())
      args = shell::RawBytes{(*request)["raw"].get<std::string>()};
    else if (request->contains("args"))
      args = (*request)["args"];
    std::string name = (*request)["cmd"].get<std::string>();
    shell::Invocation invocation{name, std::move(args),
                                 [&app, id](shell::Answer answer) { app.print(answer_line(id, answer)); }};
    if (!lib::dispatch(app, std::move(invocation)))
      app.print(answer_line(id, std::unexpected(shell::bridge::unknown_command(name))));
  }
  app.drain();
  return 0;
}
