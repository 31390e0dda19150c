// Starting other programs directly (never through a shell).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support::process {

// The path of this process's executable as the kernel knows it; none when it cannot
// be read or the file was replaced since the start.
std::optional<std::filesystem::path> own_executable();

// This process's arguments after the program name.
std::vector<std::string> command_line();

// Starts `program` (looked up on PATH when it has no '/') with `args` and the
// launcher's own standard streams, without waiting for it. A background thread reaps
// it. The error is the system's reason.
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

// Starts `program` with `input` as its standard input and standard output and error on
// /dev/null, without waiting for it; a background thread reaps it.
std::expected<void, std::string> spawn_detached_with_input(const std::string& program,
                                                           const std::vector<std::string>& args, int input);

// Starts `program` the same way, with standard input and output on /dev/null (standard
// error stays the launcher's), and waits up to `limit` for it to end. The value is its
// exit code (128 + signal for a killed one), or none when it still runs at the limit; a
// background thread reaps it then.
std::expected<std::optional<int>, std::string> spawn_and_wait(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit);

// How a started program's standard streams are set up.
enum class Streams { Inherit, Null };

struct Started {
  int pid = -1;
};

// Starts `program` (an absolute path) with `args`; no descriptor above standard error
// reaches it. `new_session`: it leaves the caller's session, so it outlives the
// caller's terminal. The caller owns the child: it reaps it, or lets the child outlive it.
std::expected<Started, std::string> start(const std::string& program, const std::vector<std::string>& args,
                                          Streams streams, bool new_session);

// Reaps `pid` on a background thread.
void reap_later(int pid);

struct Output {
  int status = -1;  // exit code; 128 + signal for a killed one
  std::string out;  // standard output
};

// Runs `program` (an absolute path) with `args` and exactly the environment `env`,
// standard input and error on /dev/null, in the folder `cwd` when one is given, and
// waits for it, collecting its output.
std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env,
                                       const std::filesystem::path& cwd = {});

}  // namespace support::process
