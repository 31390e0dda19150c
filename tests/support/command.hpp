// Running a helper program (secret-tool, gdbus, dbus-daemon) from a test.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs `argv` (looked up on PATH) with `input` on its standard input and waits for it.
// `env` ("NAME=value" entries) replaces the environment when given.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>* env = nullptr);

}  // namespace testing_support
