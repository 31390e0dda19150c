// A game server's status side for tests: TLS on a loopback port with a test identity,
// speaking the server-list ping one connection at a time. Each connection reads the
// handshake and the status request, answers the scripted status, reads the ping and
// answers the pong, unless a fault says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/backend/pki.hpp"

namespace testing_support {

class StatusPingServer {
 public:
  enum class Fault {
    none,
    wrong_pong,         // the pong carries 43
    pong_id_zero,       // the pong's packet id is 0
    short_json_length,  // the status text's length is one less than its bytes
    empty_packet,       // the status response is a packet of length 0
    drip,               // the status response comes one byte every 2 s, until the client hangs up
  };

  explicit StatusPingServer(const Identity& identity);
  ~StatusPingServer();
  StatusPingServer(const StatusPingServer&) = delete;
  StatusPingServer& operator=(const StatusPingServer&) = delete;

  int port() const { return port_; }
  void script(Fault fault, std::string status_json = R"({"version":{"protocol":767},"players":{"online":3,"max":20}})");
  std::size_t connections() const;
  // The handshake payload of every connection, as received.
  std::vector<std::vector<std::uint8_t>> handshakes() const;

 private:
  void serve();
  void answer(int fd);

  Identity identity_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Fault fault_ = Fault::none;
  std::string status_json_;
  std::size_t connections_ = 0;
  std::vector<std::vector<std::uint8_t>> handshakes_;
  std::thread thread_;
};

}  // namespace testing_support
