// Runs build/brantover-commands as a child process with its own environment, feeds it
// request lines and collects the lines it prints.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace testing_support {

struct DriverRun {
  std::vector<support::json::Value> lines;  // every line printed, parsed
  std::string stdout_text;
  int exit_code = -1;

  // The answer lines (those with "ok" or "err"), in order.
  std::vector<support::json::Value> answers() const;
  // The event lines named `name`.
  std::vector<support::json::Value> events(const std::string& name) const;
};

struct DriverOptions {
  std::optional<std::filesystem::path> home;  // unset HOME when empty
  std::map<std::string, std::string> env;     // extra variables (PATH, ...)
  std::string program = std::string(BRANTOVER_BUILD_DIR) + "/brantover-commands";
};

class Child;

// A driver that stays up while the test sends requests one at a time.
class DriverSession {
 public:
  explicit DriverSession(const DriverOptions& options);
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  void send(const support::json::Value& request);
  // One line as written, for text no JSON value could stand for.
  void send_line(const std::string& line);
  // Waits until the driver has printed `count` answer lines; false when it ended first.
  bool wait_answers(std::size_t count);
  // Waits until the complete lines printed so far satisfy `ready` and returns them; none
  // when the driver ended first.
  std::optional<DriverRun> wait_for(const std::function<bool(const DriverRun&)>& ready);
  // Closes the input and waits for the driver to end.
  DriverRun finish();

 private:
  std::unique_ptr<Child> child_;
};

// Sends each request as one line, closes the input and waits for the driver to end.
DriverRun run_driver(const std::vector<support::json::Value>& requests, const DriverOptions& options);

// One command, one answer.
support::json::Value call(const std::string& cmd, const support::json::Value& args,
                          const DriverOptions& options);

}  // namespace testing_support
