// A private X display for window tests: Xvfb at 1920x1080 with the openbox window
// manager (without one, windows cannot be maximized or minimized). The server picks a
// free display number itself, so parallel suites never collide.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A child process with this process's environment plus `env`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});
// The same with standard streams on /dev/null.
pid_t spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});
// The same with standard output and error appended to the file `log`.
pid_t spawn_logged(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& log);
// The exit code, 128 + signal for a killed child, or nothing when it is still running
// after `timeout`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
// Runs a program to its end: what it printed on each stream, and its exit code as
// wait_exit gives it.
struct Captured {
  std::string out, err;
  std::optional<int> code;
};
Captured run_captured(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});
// The same, standard output only; what it printed on standard error is passed on to ours.
std::string capture(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});

class XSession {
 public:
  XSession();  // throws std::runtime_error when Xvfb or openbox does not come up
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t server_ = -1;
  pid_t manager_ = -1;
  std::string display_;
};

}  // namespace testing_support
