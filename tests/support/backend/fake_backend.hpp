// A scripted stand-in for the backend, over real sockets on loopback.
//
//   FakeBackend fake;
//   int port = fake.listen_http("primary");                 // port 0 = any free port
//   fake.reply("GET", "/api/launcher/news", Reply::json(200, "[]"));
//   fake.route("POST", "/api/auth/devices/([^/]+)/revoke",
//              [](const RecordedRequest& r, const std::smatch& m) { return Reply::status(204); });
//   ... run the code under test ...
//   fake.log();   // every request: listener, method, path, query, headers, body
//
// Routes are matched on the whole path as a regular expression; the route added last
// wins, so a test can override a default. Unmatched requests get 404. Faults are parts
// of a Reply: a stall before or after the head, a held reply the test releases, a body
// cut short, a declared length that does not match, a redirect, any body size. Range
// headers are left to the routes (support/backend/objects.hpp serves them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/backend/pki.hpp"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string listener;
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  HeaderList headers;
  std::string body;
  int peer_port = 0;  // the client's port: tells connections apart

  // The first header named `name` (case-insensitive), or empty.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// Holds replies until the test releases it (or the fake stops).
class Hold {
 public:
  void release();
  // Waits until `count` requests are being held; false on time-out.
  bool wait_held(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The fake's side: blocks while held, or until `stopping`.
  void pass(const std::atomic<bool>& stopping);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::size_t held_ = 0;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};           // stall before the head
  bool stall_after_head = false;                // head sent, then nothing until the fake stops
  std::shared_ptr<Hold> hold;                   // wait for the test before replying
  std::optional<std::size_t> declared_length;   // Content-Length other than the body's size
  std::optional<std::size_t> cut_after;         // close the connection after this many body bytes
  // A body that is a slice of a buffer the route keeps (large objects, never copied):
  // `source_length` bytes of *source from `source_offset`, in place of `body`.
  std::shared_ptr<const std::string> source;
  std::size_t source_offset = 0;
  std::size_t source_length = 0;
  bool chunked = false;                         // no Content-Length: the last chunk ends the body
  std::shared_ptr<const void> lifetime;         // let go once the reply is over (sent, cut or dropped)

  static Reply json(int status, std::string body);
  static Reply status_only(int status);
  static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&, const std::smatch&)>;

// Bytes on the wire in place of a reply, for heads and paces that no HTTP server sends:
// `lead` at once, then `drip` in pieces of `piece` bytes, one each `every`; then the
// connection is closed.
struct RawReply {
  std::string lead{};
  std::string drip{};
  std::size_t piece = 1;
  std::chrono::milliseconds every{1000};
};

using RawHandler = std::function<RawReply(const RecordedRequest&)>;

// A 200 reply with this body and its length, as bytes.
std::string raw_ok(const std::string& body);

// Refusals whose heads end where libcurl ends them but not where a reader of blank lines
// would: a line that begins with a carriage return, and a cut right after the status line.
struct OddRefusal {
  const char* name;
  const char* bytes;
};
inline constexpr OddRefusal kOddRefusals[] = {
    {"line begun by a carriage return", "HTTP/1.1 403 Forbidden\r\n\rx\n{}"},
    {"cut after the status line", "HTTP/1.1 403 Forbidden\r\n"},
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Listeners; each returns its port. A listener name tags the requests it logs.
  int listen_http(const std::string& name, const std::string& host = "127.0.0.1", int port = 0);
  int listen_https(const std::string& name, const Identity& identity, const std::string& host = "127.0.0.1",
                   int port = 0);
  // Accepts TCP connections and never says a word (a TLS handshake that never ends);
  // each connection is logged with method "TCP".
  int listen_silent(const std::string& name, const std::string& host = "127.0.0.1", int port = 0);
  // An HTTP proxy that answers CONNECT and tunnels every connection to 127.0.0.1:target_port;
  // each CONNECT is logged with method "CONNECT" and the requested authority as its path.
  int listen_connect_proxy(const std::string& name, int target_port, const std::string& host = "127.0.0.1");

  // Reads one request on each connection (its head and declared body), logs it and sends
  // the handler's bytes; over TLS when an identity is given.
  int listen_scripted(const std::string& name, RawHandler handler, const Identity* identity = nullptr,
                      const std::string& host = "127.0.0.1", int port = 0);

  void route(const std::string& method, const std::string& path_pattern, Handler handler);
  void reply(const std::string& method, const std::string& path_pattern, Reply reply);

  std::vector<RecordedRequest> log() const;
  std::vector<RecordedRequest> log_of(const std::string& listener) const;
  void clear_log();

  // Stops every listener, releasing stalled and held replies.
  void stop();

 private:
  struct Listener;
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  Reply answer(const RecordedRequest& request);
  bool wait_for(std::chrono::milliseconds delay) const;  // false when stopping
  Listener& add_listener(const std::string& name);
  int listen_raw(const std::string& name, const std::string& host, int port,
                 std::function<void(Listener&, int)> on_accept);

  mutable std::mutex mu_;
  std::atomic<bool> stopping_{false};
  std::vector<Route> routes_;
  std::vector<RecordedRequest> log_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

// A loopback port with nothing listening on it (connections are refused).
int closed_port(const std::string& host = "127.0.0.1");

}  // namespace testing_support
