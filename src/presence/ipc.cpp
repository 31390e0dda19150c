/*
 * Finds a live local socket among numbered names in several folders and speaks length-prefixed
 * JSON frames over it. connect turns the folders into candidate paths, opens them one at a time,
 * sends the handshake and hands back a Client once READY arrives. Activity changes then go through
 * command and send, which only write; a reply has to be fetched with a separate receive. The
 * Client owns its socket through fd_, and a null fd_ means closed, so later sends and receives
 * return an error.
 */
#include "presence/ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/uuid.hpp"

namespace presence::ipc {
namespace json = support::json;
using Clock = std::chrono::steady_clock;

namespace {

std::uint32_t read_le32(const unsigned char* p) {
  // Bytes are widened before the shift, since a plain int shifted by 24 would overflow for a byte
  // of 0x80 or more. Bytes 2c 01 00 00 give 44 + 256 = 300.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Order is preference, as connect stops at the first path that answers. One folder yields three
// places, itself and two sandbox subfolders, with slots 0 to 9 in each: 30 paths before the next
// folder.
std::vector<std::filesystem::path> candidates(std::span<const std::filesystem::path> folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    std::vector<std::filesystem::path> places{folder};
    for (auto sandbox : kSandboxFolders) places.push_back(folder / sandbox);
    for (const auto& place : places)
      for (int slot = 0; slot < kSocketSlots; ++slot)
        out.push_back(place / (std::string(kSocketName) + std::to_string(slot)));
  }
  return out;
}

// A socket of this user's own: a planted socket in a shared folder must not get our frames.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::unique_ptr<support::Fd> open_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must also hold the terminating NUL copied below: with its 108 bytes on Linux, a path
  // of 107 fits and one of 108 is skipped.
  if (text.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  // Most candidates do not exist, and the loop tries them all every few seconds: a look at
  // the name is cheaper than a socket made and closed again.
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
  auto fd = std::make_unique<support::Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd->fd < 0) return nullptr;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms splits into 1 s and 500000 microseconds. A zero timeval would switch the limit off, so
  // the timeout has to be positive.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  // Bounds a connect to a full backlog and every send.
  ::setsockopt(fd->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  // Peer credentials exist only once connected, so the check comes here, still ahead of the first
  // frame.
  if (!same_user(fd->fd)) return nullptr;
  return fd;
}

// The deadline is a fixed point in time, so a peer that trickles bytes cannot stretch the wait. A
// size of 0 succeeds without touching the socket.
bool read_exact(int fd, unsigned char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; EAGAIN goes
    // back to poll with the time that remains.
    ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::filesystem::path> default_folders() {
  std::vector<std::filesystem::path> out;
  auto add = [&out](const std::filesystem::path& p) {
    // With TMPDIR set to /tmp, the fixed /tmp added last is dropped, so connect does not try the
    // same sockets twice.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) add(runtime);
  else add("/run/user/" + std::to_string(::geteuid()));
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    if (const char* dir = std::getenv(name)) add(dir);
  add("/tmp");
  return out;
}

// The length counts the bytes of the text without the 8-byte header: opcode 1 with "{}" becomes 01
// 00 00 00 02 00 00 00 and then the two braces.
std::string encode(std::uint32_t opcode, std::string_view text) {
  std::string out;
  out.reserve(8 + text.size());
  put_le32(out, opcode);
  put_le32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
  return out;
}

Client::Client(std::unique_ptr<support::Fd> fd, std::chrono::milliseconds timeout)
    : fd_(std::move(fd)), timeout_(timeout) {}

std::expected<Client, std::string> Client::connect(std::string_view client_id,
                                                   std::span<const std::filesystem::path> folders,
                                                   std::chrono::milliseconds timeout) {
  // The timeout applies anew to each candidate, not to the whole search: two sockets that accept
  // but stay silent cost about two timeouts.
  for (const auto& path : candidates(folders)) {
    auto fd = open_socket(path, timeout);
    if (!fd) continue;
    Client client(std::move(fd), timeout);
    json::Value hello = json::Value::object();
    hello["v"] = 1;
    hello["client_id"] = std::string(client_id);
    if (!client.send(kHandshake, hello)) continue;
    auto reply = client.receive();
    // An error, another opcode or a missing "evt" all end as null here, and the search moves on.
    const std::string* evt = reply && reply->opcode == kFrame ? json::string_member(reply->body, "evt") : nullptr;
    if (evt && *evt == "READY") return client;
    client.close();
  }
  return std::unexpected(std::string("no rich-presence socket answered"));
}

std::expected<void, std::string> Client::send(std::uint32_t opcode, const json::Value& body) {
  if (!fd_) return std::unexpected(std::string("not connected"));
  std::string frame = encode(opcode, json::dump(body));
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // No SIGPIPE when the peer has gone: the error comes back as a value.
    ssize_t n = ::send(fd_->fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that hits SO_SNDTIMEO with nothing written fails with EAGAIN and ends here too,
    // rather than being retried.
    if (n <= 0) return std::unexpected(std::string("send failed: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// A null activity leaves the "activity" member out, which is how clear_activity differs from
// set_activity. Success means the frame was written, not that the peer accepted it.
std::expected<void, std::string> Client::command(const json::Value* activity) {
  json::Value args = json::Value::object();
  args["pid"] = static_cast<std::int64_t>(::getpid());
  if (activity) args["activity"] = *activity;
  json::Value body = json::Value::object();
  body["cmd"] = "SET_ACTIVITY";
  body["args"] = std::move(args);
  body["nonce"] = support::uuid::v4();
  return send(kFrame, body);
}

std::expected<void, std::string> Client::set_activity(const json::Value& activity) { return command(&activity); }

std::expected<void, std::string> Client::clear_activity() { return command(nullptr); }

std::expected<Frame, std::string> Client::receive() {
  if (!fd_) return std::unexpected(std::string("not connected"));
  // Header and body share this one deadline.
  auto deadline = Clock::now() + timeout_;
  unsigned char header[8];
  if (!read_exact(fd_->fd, header, sizeof header, deadline)) return std::unexpected(std::string("no reply"));
  Frame frame;
  frame.opcode = read_le32(header);
  std::uint32_t length = read_le32(header + 4);
  // Checked before the buffer is allocated, because the length is the peer's word: 65536 passes,
  // 65537 does not.
  if (length > kMaxFrame) return std::unexpected(std::string("reply too long"));
  std::string text(length, '\0');
  if (!read_exact(fd_->fd, reinterpret_cast<unsigned char*>(text.data()), length, deadline))
    return std::unexpected(std::string("reply cut short"));
  auto body = json::parse(text, json::Duplicates::LastWins);
  if (!body) return std::unexpected(std::string("reply is not JSON"));
  frame.body = std::move(*body);
  return frame;
}

void Client::close() {
  if (!fd_) return;
  (void)send(kClose, json::Value::object());
  // Makes a second close a no-op.
  fd_.reset();
}

}  // namespace presence::ipc
