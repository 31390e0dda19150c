/*
 * Starts, watches and stops child processes, and builds a private X display from two of them. The
 * spawn functions return a pid that the caller must later reap through wait_exit, while
 * run_captured does the whole round itself. XSession starts the X server, learns its display
 * number through a pipe, starts the window manager on that display and waits until it owns the
 * screen. Each step needs the one before it, and a failure stops what was already started.
 */
#include "support/x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

// Last: X11's headers define macros (None, Bool, Status) that clash with the above.
#include <X11/Xlib.h>

extern char** environ;

namespace testing_support {

namespace {

// Merges through a map, so a name in `extra` replaces the inherited value instead of appearing
// twice.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// argv and envp arrays for the spawn calls; the strings live as long as the object.
struct Exec {
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
  Exec(const std::string& program, const std::vector<std::string>& args,
       const std::map<std::string, std::string>& env)
      : argv_s{program}, env_s(environment(env)) {
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The pointers are taken only after argv_s is complete, because growing the vector would move
    // its strings and leave them dangling.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

pid_t spawn_with(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, posix_spawn_file_actions_t* actions) {
  Exec exec(program, args, env);
  auto& argv = exec.argv;
  auto& envp = exec.envp;
  pid_t pid = -1;
  // A bare name such as "openbox" is looked up on PATH, while a name with a slash is used as a
  // path.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data());
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

void stop(pid_t pid) {
  // kill treats 0 and negative pids as groups or as every reachable process, so the -1 of a child
  // that was not started must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    // SIGKILL still leaves a zombie until it is waited for.
    wait_exit(pid, std::chrono::seconds(5));
  }
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
  return spawn_with(program, args, env, nullptr);
}

// Servers started for a test keep no descriptor of the test runner open (it waits for
// the test's output to close), and die with the test even when it is killed.
pid_t spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  return spawn_logged(program, args, env, "/dev/null");
}

pid_t spawn_logged(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& log) {
  // Built before the fork, so the child does not have to allocate memory: another thread may have
  // held the allocator's lock at that moment.
  Exec exec(program, args, env);
  auto& argv = exec.argv;
  auto& envp = exec.envp;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + program);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. The changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A failed exec is not reported here; it shows up later as exit code 127 from wait_exit.
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // This reaps the child, so the result can be had once; a second call for the same pid gets
    // nothing. A child killed by SIGKILL, signal 9, gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Captured run_captured(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // The child keeps only the copies that dup2 puts on 1 and 2, which do not inherit the
  // close-on-exec flag. Any other copy of a write end would hold back the end of file that the
  // loop below waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = spawn_with(program, args, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Captured got;
  // Both pipes at once, so a child that fills one while we read the other cannot stall.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&got.out, &got.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The 30 s start once both streams have ended; reading them has no time limit.
  got.code = wait_exit(pid, std::chrono::seconds(30));
  return got;
}

std::string capture(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  auto got = run_captured(program, args, env);
  std::fwrite(got.err.data(), 1, got.err.size(), stderr);
  return got.out;
}

XSession::XSession() {
  int fds[2];
  // Plain pipe, because the server must inherit the write end; only the read end is marked
  // close-on-exec.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Xvfb writes the display number it chose to the inherited descriptor.
  server_ = spawn_quiet("Xvfb", {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                           "tcp", "-noreset"});
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces, so it counts as complete only at the newline: "99\n" becomes
  // ":99". If the server exits early, read returns 0 and ends the wait.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    // A constructor that throws gets no destructor call, so the children are stopped by hand.
    stop(server_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  manager_ = spawn_quiet("openbox", {}, {{"DISPLAY", display_}});
  // Ready once the manager owns the screen: a window mapped before then is not yet managed
  // (no minimize, not in the manager's client list).
  Display* display = XOpenDisplay(display_.c_str());
  const Atom selection = display ? XInternAtom(display, "WM_S0", False) : 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool owned = false;
  while (display && !(owned = XGetSelectionOwner(display, selection) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(manager_, nullptr, WNOHANG) == manager_) {
      // waitpid has already reaped the manager, so its pid may be reused; -1 makes stop() skip it.
      manager_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (display) XCloseDisplay(display);
  if (!owned) {
    stop(manager_);
    stop(server_);
    throw std::runtime_error("openbox did not take the screen " + display_);
  }
}

XSession::~XSession() {
  // The manager is a client of the server, so it goes first.
  stop(manager_);
  stop(server_);
}

}  // namespace testing_support
