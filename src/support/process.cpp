/*
 * Starts programs with posix_spawn and waits for, bounds or detaches them. start() gathers the
 * stream descriptors in a Plumbing, turns them into spawn actions and hands the launcher's pipe
 * ends to a Child; the helpers below it fill in Options and go through start(). A Child's waited_
 * flag guards its pid: once the child has been reaped, the pid is not signalled or waited for
 * again. The last functions read facts about the running process itself from /proc and the
 * auxiliary vector.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace support::process {

namespace {

std::string reason(int code) { return std::string(std::strerror(code)); }

// An ended child stays a zombie until someone waits for it, so a thread of its own does that. It
// takes the pid by value because the Child that asked for it is being destroyed.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The inherited environment without the named variables.
std::vector<char*> environment(const std::vector<std::string>& unset) {
  std::vector<char*> env;
  // The pointers are borrowed from environ, not copied, so the list has to be used before the
  // environment is changed.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    // The '=' right after the name makes the match exact: unsetting "PATH" drops "PATH=/bin" but
    // keeps "PATHEXT=x", whose byte at index 4 is 'E'. The size test comes first so that this byte
    // exists.
    for (const auto& name : unset)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') dropped = true;
    if (!dropped) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// The child's ends of the three streams, opened or piped before the start.
struct Plumbing {
  // Holds just the descriptors opened by add(). One passed in as Kind::Fd is noted in source alone
  // and stays the caller's.
  Fd child[3]{Fd(-1), Fd(-1), Fd(-1)};
  // The launcher's pipe ends. start() moves them into the Child and leaves -1 here, so the
  // destructor closes them only when the start failed.
  int ours[3]{-1, -1, -1};
  int source[3]{-1, -1, -1};  // what the child receives as 0, 1, 2; -1 = inherit

  ~Plumbing() {
    for (int fd : ours)
      if (fd >= 0) ::close(fd);
  }

  // `target` is the child's descriptor number, 0 to 2, and decides the direction. A failure
  // records nothing for that stream, and streams added earlier are left to the destructor.
  std::expected<void, std::string> add(int target, const Stream& stream) {
    switch (stream.kind) {
      case Stream::Kind::Inherit: return {};
      case Stream::Kind::Fd: source[target] = stream.fd; return {};
      case Stream::Kind::Null: {
        // Close-on-exec keeps the descriptor out of a program that another thread starts
        // meanwhile. The copy dup2 makes in the child does not carry the flag, so the stream
        // itself survives.
        int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return std::unexpected(reason(errno));
        child[target].fd = fd;
        source[target] = fd;
        return {};
      }
      case Stream::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(reason(errno));
        // p[0] is the reading end and p[1] the writing end. For standard input the child reads, so
        // it gets p[0]; for the two outputs it writes, so it gets p[1].
        const int theirs = target == 0 ? p[0] : p[1];
        ours[target] = target == 0 ? p[1] : p[0];
        child[target].fd = theirs;
        source[target] = theirs;
        return {};
      }
    }
    return {};
  }
};

// Ties the init and destroy calls together, so every return from start() releases both objects.
struct Actions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

bool Exit::exited() const { return WIFEXITED(status); }
int Exit::code() const { return WEXITSTATUS(status); }

std::string describe(const Exit& exit) {
  if (WIFEXITED(exit.status)) return "exit status: " + std::to_string(WEXITSTATUS(exit.status));
  // wait() passes no flags to waitpid, so stopped children are not reported and a status that is
  // not an exit means a signal.
  const int sig = WTERMSIG(exit.status);
  std::string text = "signal: " + std::to_string(sig);
  // The abbreviation comes without its prefix, so 9 reads "signal: 9 (SIGKILL)". It is null for a
  // number without a name, and then the number stands alone.
  if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
  if (WCOREDUMP(exit.status)) text += " (core dumped)";
  return text;
}

Child::Child(pid_t pid, int in_fd, int out_fd, int err_fd) : in(in_fd), out(out_fd), err(err_fd), pid_(pid) {}

// The source gives up its descriptors and is marked as waited for; otherwise its destructor would
// start a second reaper for the same pid.
Child::Child(Child&& other) noexcept
    : in(other.in.release()), out(other.out.release()), err(other.err.release()), pid_(other.pid_),
      waited_(std::exchange(other.waited_, true)) {}

Child::~Child() {
  if (!waited_) reap_in_background(pid_);
}

std::expected<Exit, std::string> Child::wait() {
  if (waited_) return std::unexpected(std::string("already waited for"));
  Exit exit;
  while (::waitpid(pid_, &exit.status, 0) < 0) {
    if (errno != EINTR) {
      // Set on failure too: the pid is then no longer known to be our child, so neither kill() nor
      // the destructor may use it.
      waited_ = true;
      return std::unexpected(reason(errno));
    }
  }
  waited_ = true;
  return exit;
}

// A pidfd becomes readable when its process ends, which gives a wait with a timeout. Polling reaps
// nothing, so after none is returned the child can still be waited for, killed or left to the
// destructor.
std::expected<std::optional<Exit>, std::string> Child::wait_for(std::chrono::milliseconds limit) {
  if (waited_) return std::unexpected(std::string("already waited for"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd.fd < 0) return std::unexpected(reason(errno));
  for (;;) {
    // Worked out anew each round, so interruptions by signals do not stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd.fd, POLLIN, 0};
    // A negative timeout would make poll block without end. Clamped to 0, a limit that has passed
    // still gets one check.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::unexpected(reason(errno));
    if (rc == 0) return std::nullopt;
    // The child has ended, so this collects its status without blocking.
    return wait();
  }
}

void Child::kill(int signal) {
  if (!waited_) ::kill(pid_, signal);
}

std::expected<Child, std::string> start(const Options& options) {
  Plumbing plumbing;
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i)
    if (auto added = plumbing.add(i, *streams[i]); !added) return std::unexpected(added.error());

  Actions a;
  // These copies come before the descriptors from 3 up are closed, since the sources usually lie
  // there. A source of -1 adds no action and the child keeps the launcher's stream.
  for (int i = 0; i < 3; ++i)
    if (plumbing.source[i] >= 0) posix_spawn_file_actions_adddup2(&a.actions, plumbing.source[i], i);
  // Nothing but the three standard streams crosses into the program.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  // The change of folder happens in the child alone, before the program is executed, so a relative
  // program path containing '/' is found from `cwd`.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&a.actions, options.cwd->c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask survive exec. Without these two settings a child started
  // while this thread blocks SIGPIPE would start with it blocked as well.
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        (options.new_session ? POSIX_SPAWN_SETSID : 0));

  std::vector<char*> argv;
  // argv and envp point into the strings of `options`, which outlive the spawn call. Both sides of
  // the choice are members, so no temporary is made.
  argv.push_back(const_cast<char*>((options.name.empty() ? options.program : options.name).c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A given environment replaces the inherited one entirely: unset_env is not consulted, and an
  // empty list starts the child with no variables.
  if (options.env) {
    for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  } else {
    envp = environment(options.unset_env);
  }

  pid_t pid = 0;
  const bool search = options.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, options.program.c_str(), &a.actions, &a.attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, options.program.c_str(), &a.actions, &a.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return std::unexpected(reason(rc));
  Child child(pid, std::exchange(plumbing.ours[0], -1), std::exchange(plumbing.ours[1], -1),
              std::exchange(plumbing.ours[2], -1));
  return child;
}

// Both pipes are read in turn under one deadline, since a child blocked on a full error pipe would
// never finish its output. `options` is a copy because its three streams are overwritten.
std::expected<Captured, std::string> capture(Options options, std::chrono::milliseconds limit, std::size_t cap) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  options.in = Stream::null();
  options.out = Stream::pipe();
  options.err = Stream::pipe();
  auto child = start(options);
  if (!child) return std::unexpected(child.error());

  Captured captured;
  std::string* sinks[2] = {&captured.out, &captured.err};
  Fd* pipes[2] = {&child->out, &child->err};
  char buffer[4096];
  for (;;) {
    pollfd p[2];
    nfds_t n = 0;
    // Maps a poll slot back to its stream: once standard output is closed, slot 0 holds standard
    // error and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (pipes[i]->fd >= 0) {
        p[n] = {pipes[i]->fd, POLLIN, 0};
        which[n++] = i;
      }
    if (n == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout, which means no limit, away from poll.
    if (left.count() <= 0) break;
    int rc = ::poll(p, n, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up is reported without POLLIN, so any event leads to a read, and a read of 0 then
      // marks the end of the stream.
      if (p[k].revents == 0) continue;
      const int i = which[k];
      ssize_t got = ::read(pipes[i]->fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(pipes[i]->release());
        continue;
      }
      // With a cap of 65536 and 65000 bytes held, room is 536, so a read of 4096 adds 536. A full
      // sink has room 0, yet reading goes on so that the child is not stuck on a full pipe.
      const std::size_t room = cap - std::min(cap, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A child may close its outputs and run on, so the rest of the same limit applies here. With
  // nothing left this is a single check, which still catches a child that has just ended.
  auto exit = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!exit) return std::unexpected(exit.error());
  if (*exit) {
    captured.exit = **exit;
    return captured;
  }
  // SIGKILL cannot be caught, so the wait that follows ends. What was collected is returned with
  // `exit` left empty.
  child->kill(SIGKILL);
  (void)child->wait();
  return captured;
}

std::expected<Output, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, const std::filesystem::path& cwd,
                                       int input) {
  Options options;
  options.program = program;
  options.args = args;
  // Set even when `env` is empty, so nothing is inherited.
  options.env = env;
  if (!cwd.empty()) options.cwd = cwd;
  options.in = input >= 0 ? Stream::from(input) : Stream::null();
  options.err = Stream::null();
  options.out = Stream::pipe();
  auto child = start(options);
  if (!child) return std::unexpected(child.error());
  Output result;
  char buffer[65536];
  for (;;) {
    // The pipe is drained before the wait: a child with more output than the pipe holds would
    // block on writing while we block on its end. There is no time limit, and reading lasts until
    // every holder of the writing end has closed it.
    ssize_t n = ::read(child->out.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  auto exit = child->wait();
  if (!exit) return std::unexpected(exit.error());
  // Signal 9 gives 137, the shell's convention; a program that itself exits with 137 looks the
  // same.
  result.status = exit->exited() ? exit->code() : 128 + WTERMSIG(exit->status);
  return result;
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  Options options;
  options.program = program;
  options.args = args;
  // Success means the program was started; how it ends is not reported.
  auto child = start(options);
  if (!child) return std::unexpected(child.error());
  return {};  // the handle reaps it in the background
}

std::expected<void, std::string> spawn_detached_with_input(const std::string& program,
                                                           const std::vector<std::string>& args, int input,
                                                           const std::string& name) {
  Options options;
  options.program = program;
  options.name = name;
  options.args = args;
  // The descriptor is only duplicated into the child; closing it remains the caller's task.
  options.in = Stream::from(input);
  options.out = options.err = Stream::null();
  auto child = start(options);
  if (!child) return std::unexpected(child.error());
  return {};  // the handle reaps it in the background
}

std::expected<std::optional<int>, std::string> spawn_and_wait(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) {
  Options options;
  options.program = program;
  options.args = args;
  options.in = options.out = Stream::null();
  auto child = start(options);
  if (!child) return std::unexpected(child.error());
  auto exit = child->wait_for(limit);
  if (!exit) return std::unexpected(exit.error());
  if (!*exit) return std::nullopt;  // still running: reaped in the background
  if ((*exit)->exited()) return (*exit)->code();
  return 128 + WTERMSIG((*exit)->status);
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The kernel appends this suffix to the link once the file has been unlinked, and such a path no
  // longer leads to the running program.
  if (ec || path.empty() || path.string().ends_with(" (deleted)")) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> started_as() {
  const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (!given || !*given) return std::nullopt;
  std::filesystem::path path(given);
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  // Uses the folder current at this call, so the result holds only while the process has not
  // changed folder since its start.
  return here / path;
}

std::vector<std::string> command_line() {
  std::vector<std::string> out;
  auto text = support::files::read("/proc/self/cmdline");
  if (!text) return out;
  // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept
  // and the final NUL adds none.
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace support::process
