// Starting other programs directly (never through a shell): the game, `java -version`,
// the lock keeper and the desktop opener all go through here.
//
// A child holds only the descriptors chosen for it: its three standard streams. Every
// other descriptor of the launcher (pooled backend sockets, the lock file, other
// children's pipes) is closed in the child before the program runs, and the signal
// mask and SIGPIPE are back at their defaults.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.hpp"

namespace support::process {

// The path of this process's executable as the kernel knows it; none when it cannot
// be read or the file was replaced since the start.
std::optional<std::filesystem::path> own_executable();

// The path this process was started by, as it was handed to exec (links and all, where
// own_executable has every link resolved), joined to the current folder when relative;
// none when the system does not say.
std::optional<std::filesystem::path> started_as();

// This process's arguments after the program name.
std::vector<std::string> command_line();

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: the launcher's descriptor that the child receives (dup'ed)

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null, -1}; }
  static Stream pipe() { return {Kind::Pipe, -1}; }
  static Stream from(int descriptor) { return {Kind::Fd, descriptor}; }
};

struct Options {
  std::string program;  // a path, or a name looked up on PATH when it has no '/'
  std::string name;     // the child's argv[0]; the program when empty
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> unset_env;  // removed from the inherited environment
  // When set, exactly this environment ("NAME=value" each) instead of the inherited one.
  std::optional<std::vector<std::string>> env;
  bool new_session = false;  // leaves the caller's session, so it outlives its terminal
  Stream in, out, err;
};

// How a child ended, as waitpid reported it.
struct Exit {
  int status = 0;
  bool exited() const;  // by exiting, not by a signal
  int code() const;     // exit code, when exited()
  bool success() const { return exited() && code() == 0; }
};

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string describe(const Exit& exit);

// A started child. The pipe ends are the launcher's side: `in` is written to, `out` and
// `err` are read from; each is -1 unless the stream was Kind::Pipe. Destroying a child
// that was not waited for leaves it running and reaps it in the background.
class Child {
 public:
  Child(pid_t pid, int in, int out, int err);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  Fd in, out, err;

  // Blocks until the child ends; the error is the system's reason.
  std::expected<Exit, std::string> wait();
  // The same for at most `limit`; none when it still runs then.
  std::expected<std::optional<Exit>, std::string> wait_for(std::chrono::milliseconds limit);
  // Sends `signal` unless the child has already been waited for.
  void kill(int signal);

 private:
  pid_t pid_;
  bool waited_ = false;
};

// Starts the program; pipes are made before the start, so a failure leaves nothing
// running. The error is the system's reason.
std::expected<Child, std::string> start(const Options& options);

// What a bounded run printed and how it ended; `exit` is none when the run was stopped
// at its limit (the child is then killed and reaped).
struct Captured {
  std::optional<Exit> exit;
  std::string out;
  std::string err;
};

// Starts the program with its standard input empty and both outputs piped, collects
// both outputs (each up to `cap` bytes; the rest is read and dropped) and waits for the
// end, for at most `limit` in all.
std::expected<Captured, std::string> capture(Options options, std::chrono::milliseconds limit,
                                             std::size_t cap = 65536);

struct Output {
  int status = -1;  // exit code; 128 + signal for a killed one
  std::string out;  // standard output, whole
};

// Runs `program` with `args` and exactly the environment `env`, standard input on
// `input` when one is given (else /dev/null) and standard error on /dev/null, in the
// folder `cwd` when one is given, and waits for it, collecting all of its standard
// output (a listing that is cut short could hide an entry).
std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env,
                                       const std::filesystem::path& cwd = {}, int input = -1);

// Starts `program` (looked up on PATH when it has no '/') with `args` and the
// launcher's own standard streams, without waiting for it. A background thread reaps
// it. The error is the system's reason.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

// Starts `program` with `input` as its standard input and standard output and error on
// /dev/null, without waiting for it; a background thread reaps it. `name` is its argv[0]
// (the program when empty).
std::expected<void, std::string> spawn_detached_with_input(const std::string& program,
                                                           const std::vector<std::string>& args, int input,
                                                           const std::string& name = {});

// Starts `program` the same way, with standard input and output on /dev/null (standard
// error stays the launcher's), and waits up to `limit` for it to end. The value is its
// exit code (128 + signal for a killed one), or none when it still runs at the limit; a
// background thread reaps it then.
std::expected<std::optional<int>, std::string> spawn_and_wait(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit);

}  // namespace support::process
