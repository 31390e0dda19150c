/*
 * Plays the server end of a local socket on one background thread, which polls a wake pipe, the
 * listening socket and the open connections. Bytes gather per connection until a frame is whole;
 * the frame is recorded first and answered second, so a client that has its reply finds the frame
 * already in the record. The mutex guards the record and both scripts, which tests touch from
 * their own threads. The table of connections has no lock: it belongs to the serving thread until
 * that is joined.
 */
#include "support/presence_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "presence/ipc.hpp"

namespace testing_support {
namespace json = support::json;
namespace ipc = presence::ipc;

namespace {

// Little-endian, built from the highest byte down: the bytes 01 02 00 00 give 513. The cast stops
// bytes above 127 from being sign-extended. The caller makes sure that four bytes are there.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. The rest of the reply is then dropped, and the next recv reports
    // the end.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void reply(int fd, const json::Value& body) { write_all(fd, ipc::encode(ipc::kFrame, json::dump(body))); }

bool has_activity(const json::Value& body) {
  const json::Value* args = json::member(body, "args");
  return args && json::member(*args, "activity");
}

bool set_activity(const PresencePeer::Received& r) {
  const std::string* cmd = json::string_member(r.body, "cmd");
  return r.opcode == ipc::kFrame && cmd && *cmd == "SET_ACTIVITY";
}

}  // namespace

bool is_activity(const PresencePeer::Received& r) { return set_activity(r) && has_activity(r.body); }

bool is_clear(const PresencePeer::Received& r) { return set_activity(r) && !has_activity(r.body); }

PresencePeer::PresencePeer(const std::filesystem::path& folder) {
  auto path = (folder / (std::string(ipc::kSocketName) + "0")).native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating NUL that the copy below includes.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("presence peer cannot listen on " + path);
  // Started last, when all the descriptors that the thread polls exist.
  thread_ = std::thread([this] { serve(); });
}

PresencePeer::~PresencePeer() {
  // The byte wakes poll, which has no timeout. Joining before the closes keeps the thread from
  // using a closed descriptor and lets open_ be read here without a lock.
  char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  for (auto& [fd, _] : open_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void PresencePeer::script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  // Replaces whatever is left of an earlier script instead of adding to it.
  replies_.assign(replies.begin(), replies.end());
}

void PresencePeer::script_handshakes(std::vector<std::optional<json::Value>> replies) {
  std::lock_guard lock(mu_);
  handshakes_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

PresencePeer::Frames PresencePeer::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Frames recorded before the call count too. `done` runs with the mutex held, so it must not call
// frames() or script() on this peer: that would deadlock.
bool PresencePeer::wait_for(const std::function<bool(const Frames&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(frames_); });
}

void PresencePeer::record(int connection, std::uint32_t opcode, json::Value body) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back({connection, opcode, std::move(body)});
  }
  changed_.notify_all();
}

void PresencePeer::serve() {
  for (;;) {
    // Rebuilt each round because connections come and go. Slots 0 and 1 are fixed, and connections
    // start at 2.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto& [fd, _] : open_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) accept_one();
    // Walks the snapshot, so erasing from open_ is harmless here and a connection accepted just
    // now waits for the next round. A hang-up or error also leads to a read, which reports the
    // end.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = open_.find(fds[i].fd);
      if (!read_frames(it->first, it->second.first, it->second.second)) {
        record(it->second.first, kEnded, nullptr);
        ::close(it->first);
        open_.erase(it);
      }
    }
  }
}

void PresencePeer::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // The system may hand out a closed descriptor's number again, so frames carry this running
  // number instead.
  if (fd >= 0) open_[fd] = {next_connection_++, std::string()};
}

// Reads what is there and answers every whole frame; false when the connection ends.
bool PresencePeer::read_frames(int fd, int connection, std::string& buffer) {
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  // A frame is 4 bytes of opcode, 4 of length, then the body. If 33 bytes are there and the length
  // is 20, one frame of 28 is taken and 5 bytes wait in the buffer for the next read.
  while (buffer.size() >= 8 && buffer.size() >= 8 + le32(buffer, 4)) {
    std::uint32_t opcode = le32(buffer, 0);
    std::uint32_t length = le32(buffer, 4);
    auto body = json::parse(buffer.substr(8, length));
    buffer.erase(0, 8 + length);
    json::Value value = body ? *body : json::Value("<not JSON>");
    record(connection, opcode, value);
    bool keep = true;
    answer(fd, connection, opcode, value, keep);
    if (!keep) return false;
  }
  return true;
}

void PresencePeer::answer(int fd, int, std::uint32_t opcode, const json::Value& body, bool& keep) {
  if (opcode == ipc::kHandshake) {
    std::optional<json::Value> scripted;
    {
      std::lock_guard lock(mu_);
      // An empty queue means READY, while a queued nullopt means silence.
      if (!handshakes_.empty()) {
        scripted = std::move(handshakes_.front());
        handshakes_.pop_front();
      } else {
        scripted = json::Value{{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}, {"nonce", nullptr}};
      }
    }
    if (scripted) reply(fd, *scripted);
    return;
  }
  if (opcode == ipc::kClose) {
    keep = false;
    return;
  }
  if (opcode != ipc::kFrame) return;
  const json::Value* given = json::member(body, "nonce");
  // Echoed so that the client can match the reply to its request; null when it sent none.
  json::Value nonce = given ? *given : json::Value();
  Reply how = Reply::Ok;
  // Only a frame with an activity uses up a scripted reply; a clear gets Ok and leaves the script
  // as it is.
  if (has_activity(body)) {
    std::lock_guard lock(mu_);
    if (!replies_.empty()) {
      how = replies_.front();
      replies_.pop_front();
    }
  }
  switch (how) {
    case Reply::Ok: reply(fd, {{"cmd", "SET_ACTIVITY"}, {"evt", nullptr}, {"data", json::Value::object()}, {"nonce", nonce}}); break;
    case Reply::Error:
      reply(fd, {{"cmd", "SET_ACTIVITY"}, {"evt", "ERROR"}, {"data", {{"code", 4000}, {"message", "bad"}}}, {"nonce", nonce}});
      break;
    case Reply::Silent: break;
    // Nothing is sent: the false travels back through read_frames() to serve(), which records the
    // end and closes the connection.
    case Reply::Hangup: keep = false; break;
  }
}

}  // namespace testing_support
