// Running a helper program (secret-tool, gdbus, dbus-daemon, the command driver) from
// a test.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// A started program whose standard input the test writes piece by piece and whose
// standard output is collected until it ends.
class Child {
 public:
  // `argv[0]` is looked up on PATH; `env` ("NAME=value") replaces the environment when given.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr);
  ~Child();  // closes the input and waits
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& bytes);
  void close_input();
  // Blocks until what it printed so far satisfies `ready`, or it ended; false then.
  bool wait_output(const std::function<bool(const std::string& out)>& ready);
  // Closes the input, waits for the end and returns everything it printed.
  CommandResult wait();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string out_;
  bool ended_ = false;
  std::mutex mu_;
  std::condition_variable printed_;
  std::thread reader_;
  bool waited_ = false;
  CommandResult result_;
};

// Runs `argv` with `input` on its standard input and waits for it.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>* env = nullptr);

}  // namespace testing_support
