/*
 * Starts a program with its standard input and output on pipes, while a reader thread gathers the
 * output under a mutex and signals each arrival. The test writes, waits on the gathered text, and
 * finally collects the exit code; the destructor does that last step if the test did not.
 */
#include "support/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>* env) {
  std::signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the test
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these pipe ends out of other spawned programs, where a stray copy would
  // hold back end of input. The dup2 actions below give the child copies without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The spawn call wants writable, null-terminated pointer arrays; these string copies must
  // outlive it.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env_strings = env ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The error comes back as the return value, not through errno.
  int rc = posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  if (rc != 0) {
    ::close(in_fd_);
    ::close(out_fd_);
    throw std::runtime_error(argv[0] + ": spawn failed: " + std::strerror(rc));
  }
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      // Locked only after the blocking read, so waiters can look at the output meanwhile.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        printed_.notify_all();
        break;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      printed_.notify_all();
    }
  });
}

Child::~Child() { wait(); }

void Child::write(const std::string& bytes) {
  std::size_t done = 0;
  // A pipe may take only part of the bytes, so writing resumes at `done`.
  while (in_fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// `ready` runs with the mutex held, so it must not call back into a method that locks it.
bool Child::wait_output(const std::function<bool(const std::string& out)>& ready) {
  std::unique_lock lock(mu_);
  printed_.wait(lock, [&] { return ended_ || ready(out_); });
  return ready(out_);
}

CommandResult Child::wait() {
  if (waited_) return result_;
  waited_ = true;
  close_input();
  // Joining before waitpid drains the output to its end; a child blocked on a full pipe could
  // otherwise never exit.
  reader_.join();
  ::close(out_fd_);
  int status = 0;
  waitpid(pid_, &status, 0);
  // A child killed by signal 9 reports 128 + 9 = 137, as a shell does.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.out = std::move(out_);
  return result_;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>* env) {
  Child child(argv, env);
  child.write(input);
  return child.wait();
}

}  // namespace testing_support
