#include "game_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/process.hpp"

namespace game {

std::expected<support::Fd, LockError> instance_lock(const std::filesystem::path& root) {
  // The file is made in the folder at the root's path itself: a root that is a link is
  // refused, as the updater refuses it, so nothing is created where it points.
  support::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(LockError{LockError::Kind::Failed, errno});
  const std::string name(kLockFile);
  support::Fd fd(::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.fd < 0) return std::unexpected(LockError{LockError::Kind::Failed, errno});
  for (;;) {
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockError{LockError::Kind::Busy, errno});
    return std::unexpected(LockError{LockError::Kind::Failed, errno});
  }
}

}  // namespace game

namespace game_lock {

namespace {

constexpr std::string_view kSelf = "/proc/self/exe";
constexpr std::string_view kDeleted = " (deleted)";  // what the link shows once the file is gone

// Where the kernel refuses process descriptors (old kernels, seccomp filters), signal 0
// tells whether the process is still there.
void poll_until_gone(pid_t pid) {
  while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

pid_t owner(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (value < 1 || value > static_cast<std::uint32_t>(kMaxOwner)) return 0;
  return static_cast<pid_t>(value);
}

std::expected<void, std::string> retain(int lock, std::uint32_t pid) {
  // 1. The running image itself: the path it was started from may be gone or hold
  // another file by now (a package upgrade, a self-update), /proc/self/exe is still it.
  // The path serves only as the keeper's name.
  std::error_code ec;
  std::string name = std::filesystem::read_symlink(kSelf, ec).string();
  if (ec) return std::unexpected(kNoLauncher);
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  // 2.
  std::vector<std::string> args{std::string(kOwnerSwitch) + std::to_string(pid)};
  // 3.
  support::Fd duplicate(::fcntl(lock, F_DUPFD_CLOEXEC, 3));
  if (duplicate.fd < 0) return std::unexpected(kCannotDuplicate);
  // 4-5. The duplicate closes here once the keeper holds its own.
  if (!support::process::spawn_detached_with_input(std::string(kSelf), args, duplicate.fd, name))
    return std::unexpected(kCannotStartKeeper);
  return {};
}

void wait_for_exit(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return;  // already gone
    poll_until_gone(pid);
    return;
  }
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
}

bool helper(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (!a.starts_with(kOwnerSwitch)) continue;
    if (pid_t pid = owner(std::string_view(a).substr(kOwnerSwitch.size()))) wait_for_exit(pid);
    return true;
  }
  return false;
}

}  // namespace game_lock
