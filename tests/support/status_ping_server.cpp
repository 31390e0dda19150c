/*
 * Runs a TLS listener on a loopback port in one background thread and answers accepted connections
 * in turn with a scripted server-list status. The constructor binds and listens before it starts
 * the thread, so the port is known and clients can connect as soon as the object exists. The test
 * thread sets the script and reads the records while the serving thread uses them, so both sides
 * take the same mutex. The destructor raises the stop flag, joins the thread and only then closes
 * the listening socket.
 */
#include "support/status_ping_server.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "server_status.hpp"
#include "support/sigpipe.hpp"

namespace testing_support {

StatusPingServer::StatusPingServer(const Identity& identity) : identity_(identity) {
  script(Fault::none);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the kernel picks a free one at bind and getsockname writes it
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("status ping server: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StatusPingServer::~StatusPingServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void StatusPingServer::script(Fault fault, std::string status_json) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  status_json_ = std::move(status_json);
}

std::size_t StatusPingServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<std::vector<std::uint8_t>> StatusPingServer::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

void StatusPingServer::serve() {
  support::NoSigpipe no_sigpipe;  // a client that hung up fails the write, not the suite
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long an idle server takes to notice stopping_. The destructor's
    // join also waits for a connection that is still being answered.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    timeval tv{5, 0};  // a client that goes quiet does not keep the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    answer(fd);
    ::close(fd);
  }
}

void StatusPingServer::answer(int fd) {
  namespace ss = server_status;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), identity_.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), identity_.key.get()) != 1)
    return;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  const ss::Stream stream{ssl.get(), std::chrono::steady_clock::now() + std::chrono::seconds(10)};

  auto hello = ss::packet(stream);
  if (!hello) return;
  Fault fault;
  std::string text;
  {
    // The script is copied once per connection, after the handshake packet: a later script() call
    // affects the next connection, not this one. The lock is dropped before the next blocking
    // read.
    std::lock_guard lock(mu_);
    handshakes_.push_back(*hello);
    fault = fault_;
    text = status_json_;
  }
  auto request = ss::packet(stream);
  if (!request) return;

  if (fault == Fault::empty_packet) {
    const std::uint8_t zero = 0;
    SSL_write(ssl.get(), &zero, 1);
    return;
  }
  std::vector<std::uint8_t> status{0x00};
  // With a 10-byte text, short_json_length announces 9 while all 10 bytes still follow.
  auto length = ss::varint(static_cast<std::uint32_t>(text.size() - (fault == Fault::short_json_length ? 1 : 0)));
  status.insert(status.end(), length.begin(), length.end());
  status.insert(status.end(), text.begin(), text.end());
  if (fault == Fault::drip) {
    std::vector<std::uint8_t> frame = ss::varint(static_cast<std::uint32_t>(status.size()));
    frame.insert(frame.end(), status.begin(), status.end());
    for (std::uint8_t byte : frame) {
      // The poll doubles as the 2 s pause, and only a timeout goes on to the next byte. A 90-byte
      // status makes 91 frame bytes, so about 182 s in full.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 0) return;  // the client hung up (or spoke out of turn)
      if (SSL_write(ssl.get(), &byte, 1) != 1) return;
    }
    return;
  }
  if (!ss::send(stream, status)) return;

  // The pong is the received ping sent back, so id and payload match unless a fault overwrites the
  // first or last byte.
  auto ping = ss::packet(stream);
  if (!ping) return;
  if (fault == Fault::wrong_pong) ping->back() = 43;
  if (fault == Fault::pong_id_zero) ping->front() = 0;
  ss::send(stream, *ping);
  SSL_shutdown(ssl.get());
}

}  // namespace testing_support
