#include "support/driver.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace json = support::json;

std::vector<json::Value> DriverRun::answers() const {
  std::vector<json::Value> out;
  for (const auto& l : lines)
    if (l.contains("ok") || l.contains("err")) out.push_back(l);
  return out;
}

std::vector<json::Value> DriverRun::events(const std::string& name) const {
  std::vector<json::Value> out;
  for (const auto& l : lines)
    if (l.contains("event") && l["event"] == name) out.push_back(l);
  return out;
}

DriverRun run_driver(const std::vector<json::Value>& requests, const DriverOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("HOME");
  if (options.home) env["HOME"] = options.home->string();
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string program = options.program;
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  std::string input;
  for (const auto& r : requests) input += json::dump(r) + "\n";
  std::thread writer([fd = in_pipe[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  DriverRun run;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    run.stdout_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(run.stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse(line, json::Duplicates::Refuse);
    if (!v) throw std::runtime_error("driver printed a line that is not JSON: " + line);
    run.lines.push_back(std::move(*v));
  }
  return run;
}

json::Value call(const std::string& cmd, const json::Value& args, const DriverOptions& options) {
  auto run = run_driver({json::Value{{"cmd", cmd}, {"args", args}}}, options);
  auto answers = run.answers();
  if (answers.size() != 1) throw std::runtime_error("expected one answer, got: " + run.stdout_text);
  return answers[0];
}

}  // namespace testing_support
