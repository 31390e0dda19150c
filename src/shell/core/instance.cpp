/*
 * Decides at start-up whether this process becomes the listening launcher, hands its request to
 * one already running, or runs alone. Guard::acquire holds a file lock while it tries to connect;
 * only when nobody answers does it clear a stale socket, bind, listen and start a thread. On the
 * wire a start sends one JSON object, closes its writing half and waits for a short
 * acknowledgement. Both ends check that the peer runs as the same user. The destructor wakes the
 * thread through a pipe and joins it before closing what the thread uses.
 */
#include "shell/core/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <thread>

#include "support/json.hpp"
#include "support/fd.hpp"

namespace shell::instance {
namespace json = support::json;

// Completes the type the header only declares; Guard's destructor has to stay in this file, where
// unique_ptr can delete it.
struct ListenerThread {
  std::thread thread;
};

namespace {

constexpr std::size_t kMaxRequest = 1 << 20;
// Limits each single wait, not the whole exchange, and starts again after a signal.
constexpr int kTimeoutMs = 3000;
constexpr std::string_view kAck = "ok\n";

using support::Fd;

// Uses lstat, so a symbolic link is refused even if it leads to a private folder. Mode 0755 & 077
// leaves 055 and is refused; 0700 leaves 0.
bool private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // An equal length is refused too, since the path needs room for its closing zero.
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::copy(s.begin(), s.end(), addr.sun_path);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, kTimeoutMs);
  while (rc < 0 && errno == EINTR);
  // A hang-up or error also counts as ready; the send or recv that follows then reports it. Only a
  // timeout or a failed poll gives false.
  return rc > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT)) return false;
    // MSG_NOSIGNAL turns writing to a closed peer into an error; otherwise SIGPIPE would end the
    // launcher. A short send is normal, and the loop goes on with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the peer's end of writing, within the size and time limits.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxRequest) return std::nullopt;
  }
}

std::string encode(const Request& r) {
  json::Value v = json::Value::object();
  v["args"] = r.args;
  v["cwd"] = r.cwd;
  return json::dump(v);
}

// All or nothing: one argument that is not a string refuses the whole request, so no start is
// passed on with arguments dropped.
std::optional<Request> decode(std::string_view text) {
  auto v = json::parse(text);
  const json::Value* args = v ? json::member(*v, "args") : nullptr;
  const std::string* cwd = v ? json::string_member(*v, "cwd") : nullptr;
  if (!args || !args->is_array() || !cwd) return std::nullopt;
  Request r;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    r.args.push_back(a.get_ref<const std::string&>());
  }
  r.cwd = *cwd;
  return r;
}

enum class Connect { HandedOver, Nobody, Failed };

// The three results matter to acquire: only Nobody lets it remove the socket file. Any doubt, such
// as another user's peer or a missing acknowledgement, must therefore be Failed.
Connect hand_over(const sockaddr_un& addr, const Request& self) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Connect::Failed;
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return (errno == ENOENT || errno == ECONNREFUSED) ? Connect::Nobody : Connect::Failed;
  if (!peer_is_us(fd.fd)) return Connect::Failed;
  if (!write_all(fd.fd, encode(self))) return Connect::Failed;
  ::shutdown(fd.fd, SHUT_WR);
  // The shutdown above is what ends the listener's read_all; without it both sides would wait for
  // each other until the time limit.
  auto ack = read_all(fd.fd);
  return ack && *ack == kAck ? Connect::HandedOver : Connect::Failed;
}

}  // namespace

std::expected<std::filesystem::path, std::string> socket_path(std::string_view identifier) {
  std::string name = std::string(identifier) + ".instance";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::filesystem::path dir(runtime);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return dir / name;
  }
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
  // An existing entry is fine at this point because the check below decides whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string());
  if (!private_dir(dir)) return std::unexpected(dir.string() + " is not a private folder of this user");
  return dir / name;
}

std::filesystem::path lock_path(const std::filesystem::path& socket) {
  std::filesystem::path out = socket;
  out += ".lock";
  return out;
}

std::unique_ptr<Guard> Guard::acquire(const std::filesystem::path& socket, const Request& self,
                                      Callback on_request) {
  // A new Guard is Standalone, so every early return below means running without a listener.
  std::unique_ptr<Guard> guard(new Guard());
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return guard;
  // The lock file is never deleted: a start could otherwise lock a new file while another still
  // holds the old one.
  Fd lock(::open(lock_path(socket).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.fd < 0) return guard;
  int locked;
  do locked = ::flock(lock.fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) return guard;

  // Only a bind that finds the address in use leads to another round; each other outcome returns.
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (hand_over(addr, self)) {
      case Connect::HandedOver: guard->role_ = Role::Secondary; return guard;
      case Connect::Failed: return guard;
      case Connect::Nobody: break;
    }
    // Nobody answers: a socket file left by a launcher that died is removed.
    struct stat st{};
    if (::lstat(socket.c_str(), &st) == 0) {
      // Something other than a socket at this path is left alone.
      if (!S_ISSOCK(st.st_mode)) return guard;
      ::unlink(socket.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return guard;
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EADDRINUSE) continue;  // another start got there first: ask it
      return guard;
    }
    ::chmod(socket.c_str(), 0600);
    if (::listen(fd.fd, 16) != 0 || ::pipe2(guard->wake_, O_CLOEXEC) != 0) {
      ::unlink(socket.c_str());
      return guard;
    }
    guard->role_ = Role::Primary;
    guard->path_ = socket;
    guard->listen_fd_ = fd.release();
    guard->on_request_ = std::move(on_request);
    guard->thread_ = std::make_unique<ListenerThread>();
    // Started last, because the loop reads the fields set above without a lock. The raw pointer
    // holds since the destructor joins the thread.
    guard->thread_->thread = std::thread([g = guard.get()] { g->listen_loop(); });
    return guard;
  }
  return guard;
}

void Guard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is looked at before new clients, but only between clients, so closing may
    // wait for an exchange under way.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.fd < 0 || !peer_is_us(client.fd)) continue;
    auto text = read_all(client.fd);
    // A dropped client gets no acknowledgement, so its hand_over reports Failed and that process
    // runs on its own.
    if (!text) continue;
    auto request = decode(*text);
    if (!request) continue;
    // Sent before the callback runs, so slow handling here does not keep the other process
    // waiting.
    write_all(client.fd, kAck);
    if (on_request_) on_request_(std::move(*request));
  }
}

// Must not run on the listener's own thread, for instance from inside the callback, because a
// thread cannot join itself.
Guard::~Guard() {
  if (thread_) {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_->thread.join();
  }
  // Set only for the primary, so a secondary that ends does not remove the running launcher's
  // socket.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

}  // namespace shell::instance
