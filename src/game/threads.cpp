#include "game/threads.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "support/files.hpp"
#include "support/text.hpp"
#include "telemetry.hpp"

namespace game {

namespace fs = std::filesystem;

namespace {

using support::process::Child;
using support::process::Stream;

// A thread that could not be started stops the game it was for.
std::unexpected<std::string> stop_game(Child& child) {
  child.kill(SIGKILL);
  (void)child.wait();
  return std::unexpected(std::string(kCannotStartGame));
}

}  // namespace

void GameLog::write(std::string_view bytes) {
  std::lock_guard lock(mu);
  (void)support::files::write_all(file.fd, bytes);
}

std::optional<std::string> LineReader::next() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      if (done_) break;
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done_ = true;
        break;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(end_ - begin_, kLineLimit - line.size());
    const char* from = buffer_ + begin_;
    if (const void* nl = std::memchr(from, '\n', take)) {
      const std::size_t upto = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
      line.append(from, upto);
      begin_ += upto;
      return line;
    }
    line.append(from, take);
    begin_ += take;
    if (line.size() == kLineLimit) return line;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

void stderr_pump(std::shared_ptr<GameLog> log, support::Fd err) {
  char chunk[kErrorChunk];
  for (;;) {
    ssize_t n = ::read(err.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log->write(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

void stdout_pump(std::shared_ptr<SharedStatus> status, std::uint64_t launch, std::optional<SignIn> sign_in,
                 support::Fd out, support::Fd in, std::shared_ptr<GameLog> log) {
  LineReader reader(out.fd);
  // A tag cut in two by the piece limit begins in the last bytes of one piece: they are
  // searched again together with the next. The rest of a cut sign-in line is part of
  // its request.
  std::string carry;
  bool rest_of_request = false;
  while (auto piece = reader.next()) {
    const bool cut = !piece->ends_with('\n');
    if (rest_of_request) {
      rest_of_request = cut;
      continue;
    }
    const std::string decoded = support::text::lossy_utf8(carry + *piece);
    carry.clear();
    if (decoded.find(kSignInTag) == std::string::npos) {
      log->write(*piece);
      if (cut) carry = piece->substr(piece->size() - std::min(piece->size(), kSignInTag.size() - 1));
      continue;
    }
    rest_of_request = cut;
    // A sign-in request never reaches the log; without a hook it is dropped.
    if (!sign_in || !sign_in->respond) continue;
    if (auto answered = sign_in->respond(decoded, in.fd); !answered) {
      // The answer may come seconds later, after this game has ended or another began.
      std::lock_guard lock(status->mu);
      if (status->launch == launch && status->value.state == Phase::RUNNING) status->value.message = answered.error();
    }
  }
  // The game sees its input end only after the context is gone.
  ::close(out.release());
  sign_in.reset();
  ::close(in.release());
}

void record_end(GameStatus& status, const std::expected<support::process::Exit, std::string>& exit) {
  status.pid.reset();
  if (!exit) {
    status.state = Phase::FAILED;
    status.message = kNoGameState;
  } else if (!exit->success()) {
    status.state = Phase::FAILED;
    status.message = kGameFailedHead + support::process::describe(*exit) + kGameFailedTail;
  } else {
    status.state = Phase::STOPPED;
    status.message = kGameStopped;
  }
}

void exit_watch(Child child, std::shared_ptr<telemetry::Attempt> attempt, std::shared_ptr<SharedStatus> status,
                support::Fd lock, fs::path argfile) {
  auto exit = child.wait();
  // A failed wait or a signal leaves no exit code.
  if (attempt) attempt->ended(exit && exit->exited() ? std::optional<int>(exit->code()) : std::nullopt);
  {
    std::lock_guard guard(status->mu);
    record_end(status->value, exit);
    std::error_code ignored;
    fs::remove(argfile, ignored);
  }
  ::close(lock.release());
  attempt.reset();
}

namespace {

// What the second half of a launch carries from step to step.
struct Running {
  GameRuntime& runtime;
  Prepared p;
  const LaunchSeams& seams;
  fs::path log_path;
  support::Fd log_fd{-1};
  support::process::Options options;
  std::shared_ptr<Child> child;
  std::shared_ptr<GameLog> log;
  std::uint64_t launch = 0;  // this game's number in the shared status
  GameStatus status;
  std::promise<void> stored;  // kept once the RUNNING status is stored, or broken by a failed launch
};

using Result = std::expected<void, std::string>;

// 17.
Result create_log(Running& r) {
  r.log_path = r.p.root / kLogs / ("game-" + std::to_string(r.p.time) + ".log");
  r.log_fd = support::Fd(::open(r.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (r.log_fd.fd < 0) return std::unexpected(kCannotCreateLog);
  return {};
}

// 18.
Result prepare_process(Running& r) {
  r.options.program = r.p.java.string();
  r.options.args = {"@" + r.p.argfile.string()};
  r.options.cwd = r.p.root / kGameFolder;
  r.options.unset_env = {std::begin(kRemovedVariables), std::end(kRemovedVariables)};
  r.options.in = r.options.out = r.options.err = Stream::pipe();
  return {};
}

// 19.
Result account_unchanged(Running& r) {
  if (!r.p.sign_in) return {};
  std::lock_guard lock(r.runtime.account_mu);
  if (!r.runtime.account || !r.p.account || *r.runtime.account != *r.p.account) return std::unexpected(kSignedOut);
  return {};
}

// 20.
Result start_process(Running& r) {
  auto started = support::process::start(r.options);
  if (!started) return std::unexpected(kCannotStartGame);
  r.child = std::make_shared<Child>(std::move(*started));
  return {};
}

// 21.
Result hand_lock_to_keeper(Running& r) {
  if (!r.seams.retain) return {};
  auto retained = r.seams.retain(r.p.lock.fd, static_cast<std::uint32_t>(r.child->pid()));
  if (retained) return {};
  r.child->kill(SIGKILL);
  (void)r.child->wait();
  return std::unexpected(retained.error());
}

// 22. The pipes were made before the start, so they are there.
Result take_pipes(Running& r) {
  if (r.child->out.fd < 0 || r.child->err.fd < 0) return std::unexpected(kNoGameOutput);
  if (r.child->in.fd < 0) return std::unexpected(kNoGameInput);
  return {};
}

// The reader's copy of the sign-in hook answers only once the RUNNING status is stored:
// a refusal's text that came before would be overwritten by it.
std::optional<SignIn> after_running(const std::optional<SignIn>& sign_in, std::shared_future<void> stored) {
  if (!sign_in || !sign_in->respond) return sign_in;
  SignIn gated = *sign_in;
  gated.respond = [respond = sign_in->respond, stored](std::string_view line, int game_stdin) {
    stored.wait();
    return respond(line, game_stdin);
  };
  return gated;
}

// 23-25. The game's number is taken before its reader starts; its RUNNING status follows.
Result start_output_threads(Running& r) {
  r.log = std::make_shared<GameLog>(r.log_fd.release());
  {
    std::lock_guard lock(r.runtime.status->mu);
    r.launch = ++r.runtime.status->launch;
  }
  try {
    std::thread(stderr_pump, r.log, support::Fd(r.child->err.release())).detach();
    std::thread(stdout_pump, r.runtime.status, r.launch, after_running(r.p.sign_in, r.stored.get_future().share()),
                support::Fd(r.child->out.release()), support::Fd(r.child->in.release()), r.log)
        .detach();
  } catch (const std::system_error&) {
    return stop_game(*r.child);
  }
  return {};
}

// 26-28.
Result store_running(Running& r) {
  r.status = GameStatus{Phase::RUNNING, static_cast<std::uint32_t>(r.child->pid()), kGameRunning,
                        path_text(r.log_path)};
  if (r.p.attempt) r.p.attempt->event(telemetry::kProcessStart, telemetry::kOk, 0);
  {
    std::lock_guard lock(r.runtime.status->mu);
    r.runtime.status->value = r.status;
  }
  r.stored.set_value();
  return {};
}

// 29. The watcher owns the process, the attempt copy, the lock and the argument file.
Result start_exit_watcher(Running& r) {
  try {
    std::thread([child = r.child, attempt = r.p.attempt, status = r.runtime.status,
                 lock = std::make_shared<support::Fd>(r.p.lock.release()), argfile = r.p.argfile]() mutable {
      exit_watch(std::move(*child), std::move(attempt), std::move(status), std::move(*lock), std::move(argfile));
    }).detach();
  } catch (const std::system_error&) {
    return stop_game(*r.child);
  }
  return {};
}

constexpr Result (*kSteps[])(Running&) = {
    create_log,           prepare_process, account_unchanged, start_process,      hand_lock_to_keeper,
    take_pipes,           start_output_threads, store_running, start_exit_watcher,
};

}  // namespace

std::expected<GameStatus, std::string> run_game(GameRuntime& runtime, Prepared prepared, const LaunchSeams& seams) {
  Running r{runtime, std::move(prepared), seams, {}, support::Fd(-1), {}, {}, {}, 0, {}, {}};
  for (auto step : kSteps)
    if (auto ok = step(r); !ok) return std::unexpected(ok.error());  // the lock closes with `r`
  return r.status;
}

}  // namespace game
