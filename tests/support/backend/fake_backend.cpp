/*
 * Runs in-process servers for tests: HTTP and TLS ones built on httplib, and raw TCP listeners
 * that stay silent, tunnel CONNECT requests or play scripted bytes. A request to an httplib
 * listener goes through answer(), which logs it and runs the newest matching route; then the
 * reply's hold, delay and body faults are played out. Raw listeners write to the same log but do
 * not use the routes. mu_ guards the log, the routes and the listener list, and waiting code polls
 * stopping_, so that stop() can join the threads.
 */
#include "support/backend/fake_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <random>
#include <stdexcept>

namespace testing_support {

namespace {

// Folds ASCII letters only and ignores the locale, which is enough for header names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The slice in which waiting code sleeps before it looks at the stop flag again, so a stop is
// noticed after about 20 ms.
constexpr auto kTick = std::chrono::milliseconds(20);

// "Any free port" is taken from below the kernel's ephemeral range (32768 and up), so a
// listener of one test never lands on a fixed port of another, nor on a port that an
// outgoing connection is using.
int candidate_port() {
  static std::mutex mu;
  // Seeding from the process id and the clock makes test programs that run side by side start from
  // different ports.
  static std::minstd_rand random(static_cast<unsigned>(::getpid()) * 7919u +
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  // The result lies between 20000 and 31999.
  return 20000 + static_cast<int>(random() % 12000);
}

// Binds a fixed port, waiting up to a minute while another run of the same suites
// (another build tree on the machine) holds it; or the first free candidate. Returns
// the port or -1.
int bind_somewhere(int port, const std::function<bool(int)>& bind) {
  // For port 0 a failed bind simply means another candidate, up to 200 times. A fixed port is
  // tried at least once and then every 50 ms. The callback must be fit to be called again after a
  // failure.
  if (port == 0) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      int p = candidate_port();
      if (bind(p)) return p;
    }
    return -1;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bind(port)) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return port;
}

}  // namespace

// Gives the first header of that name. A missing header and an empty one both come back as an
// empty string; has_header() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return true;
  return false;
}

void Hold::release() {
  std::lock_guard lock(mu_);
  // The flag is never cleared, so replies that reach the hold after the release pass straight
  // through.
  released_ = true;
  cv_.notify_all();
}

bool Hold::wait_held(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // held_ counts arrivals and is not lowered when they leave. A reply that arrived before this
  // call therefore counts, and no wake-up can be missed.
  return cv_.wait_for(lock, limit, [&] { return held_ >= count; });
}

// Called on the thread that serves the request. The stop flag does not signal cv_, so the wait
// runs in short slices; without them a hold that is never released would block stop().
void Hold::pass(const std::atomic<bool>& stopping) {
  std::unique_lock lock(mu_);
  ++held_;
  cv_.notify_all();
  while (!released_ && !stopping) cv_.wait_for(lock, kTick);
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  // The empty content type makes the handler send no Content-Type header for an ordinary reply.
  r.content_type.clear();
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = status_only(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// An httplib listener uses server and leaves raw_fd at -1; a raw listener does the opposite.
// Sockets accepted by a raw listener belong to raw_connections and are closed in stop(), not by
// the workers that use them.
struct FakeBackend::Listener {
  std::string name;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int raw_fd = -1;
  std::vector<int> raw_connections;
  std::vector<std::thread> workers;
};

FakeBackend::FakeBackend() = default;

FakeBackend::~FakeBackend() { stop(); }

// True means the full delay has passed, false that the fake is stopping. The last slice is
// shortened to fit: 50 ms is slept as about 20, 20 and 10.
bool FakeBackend::wait_for(std::chrono::milliseconds delay) const {
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kTick, until - std::chrono::steady_clock::now()));
  }
  return !stopping_;
}

void FakeBackend::route(const std::string& method, const std::string& path_pattern, Handler handler) {
  std::lock_guard lock(mu_);
  // The pattern is compiled once, here, so a malformed one throws at registration and not during a
  // request.
  routes_.push_back(Route{method, std::regex(path_pattern), std::move(handler)});
}

void FakeBackend::reply(const std::string& method, const std::string& path_pattern, Reply reply) {
  // The handler keeps its own copy of the reply and hands out a copy for each request.
  route(method, path_pattern, [reply](const RecordedRequest&, const std::smatch&) { return reply; });
}

std::vector<RecordedRequest> FakeBackend::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeBackend::log_of(const std::string& listener) const {
  std::vector<RecordedRequest> out;
  // log() copies under the lock, so the filtering runs without it and servers can go on logging.
  for (auto& r : log())
    if (r.listener == listener) out.push_back(r);
  return out;
}

void FakeBackend::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// The request is logged before a route is sought, so one that ends in 404 is recorded as well. The
// handler is copied and run outside the lock: it may then take its time or call log() and route()
// itself. The match refers to text inside request, which outlives the call.
Reply FakeBackend::answer(const RecordedRequest& request) {
  Handler handler;
  std::smatch match;
  {
    std::lock_guard lock(mu_);
    log_.push_back(request);
    // Going backwards lets a test override a route by adding another for the same path. The
    // pattern has to match the whole path, and the query takes no part.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && std::regex_match(request.path, match, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return Reply::json(404, R"({"error":"not found"})");
  return handler(request, match);
}

FakeBackend::Listener& FakeBackend::add_listener(const std::string& name) {
  auto listener = std::make_unique<Listener>();
  listener->name = name;
  std::lock_guard lock(mu_);
  // The listeners are held by pointer, so the returned reference stays valid when later ones make
  // the vector grow.
  listeners_.push_back(std::move(listener));
  return *listeners_.back();
}

namespace {

// Bodies sent by a content provider: a slice of a shared buffer, or chunks with no
// declared length. A cut body drops the connection where it stops.
void stream_body(httplib::Response& res, const Reply& reply) {
  // The content provider runs after the handler has returned, when reply is gone. Owner therefore
  // shares the source or holds a copy of the body, and data points into it; keep does the same for
  // the reply's lifetime object.
  auto owner = reply.source ? reply.source : std::make_shared<const std::string>(reply.body);
  const char* data = owner->data() + (reply.source ? reply.source_offset : 0);
  const std::size_t size = reply.source ? reply.source_length : owner->size();
  // With a body of 1000 bytes and cut_after 300, send is 300; a cut beyond the end changes
  // nothing.
  const std::size_t send = std::min(size, reply.cut_after.value_or(size));
  const std::string type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type;
  auto keep = reply.lifetime;
  if (reply.chunked) {
    res.set_chunked_content_provider(
        type, [owner, keep, data, send, whole = send == size, sent = std::size_t{0}](
                  std::size_t, httplib::DataSink& sink) mutable {
          // Each call writes one chunk of at most 262144 bytes and returns true to be called again
          // while something remains.
          std::size_t n = std::min<std::size_t>(send - sent, 262144);
          if (n > 0 && !sink.write(data + sent, n)) return false;
          sent += n;
          if (sent < send) return true;
          // A cut body ends without done(), so the final empty chunk is never sent and the client
          // can tell that the body is incomplete.
          if (!whole) return false;
          sink.done();
          return true;
        });
    return;
  }
  const std::size_t declared = reply.declared_length.value_or(size);
  // The smaller value wins. If 1000 bytes are declared and 300 may go, 300 are written and false
  // drops the connection; if 100 are declared for a body of 1000, the first 100 go out as a
  // complete reply.
  const std::size_t upto = std::min(send, declared);
  res.set_content_provider(declared, type,
                           [owner, keep, data, upto, declared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < upto) sink.write(data + offset, upto - offset);
                             return upto == declared;
                           });
}

void install_handlers(httplib::Server& server, const std::string& name,
                      const std::function<Reply(const RecordedRequest&)>& answer,
                      const std::function<bool(std::chrono::milliseconds)>& wait_for,
                      const std::atomic<bool>& stopping) {
  // Everything is copied into the handler except stopping, which is a reference to the backend's
  // own flag. The backend must therefore outlive the server threads, which its destructor ensures
  // through stop().
  auto handle = [=, &stopping](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.listener = name;
    r.method = req.method;
    auto q = req.target.find('?');
    // Path and query are cut from the raw target, so percent escapes stay as the client sent them.
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.peer_port = req.remote_port;
    // httplib would cut every body to the Range header on its own; ranges are the
    // routes' business here, so what a route scripts is what goes out.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The request is logged inside answer(), before the hold and the delay, so a test can find it
    // in the log while its reply is still waiting.
    Reply reply = answer(r);

    if (reply.hold) reply.hold->pass(stopping);
    // The delay fails only when the fake is stopping; the 503 merely ends the request.
    if (reply.delay.count() > 0 && !wait_for(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stall_after_head) {
      // The status and headers go out, then the provider blocks without writing. It gives up with
      // false when the fake stops.
      res.set_chunked_content_provider(reply.content_type.empty() ? "text/plain" : reply.content_type,
                                       [wait_for](std::size_t, httplib::DataSink&) {
                                         while (wait_for(std::chrono::milliseconds(200))) {
                                         }
                                         return false;
                                       });
      return;
    }
    // This case comes first: a reply with a source takes its bytes from there, so the branches
    // below, which read reply.body, do not fit it. Cuts and declared lengths are handled in
    // stream_body() as well.
    if (reply.source || reply.chunked) {
      stream_body(res, reply);
      return;
    }
    if (reply.declared_length || reply.cut_after) {
      std::size_t declared = reply.declared_length.value_or(reply.body.size());
      // The bytes sent are limited by the cut, the declared length and the body itself. A 10-byte
      // body declared as 50 sends 10 and then drops the connection.
      std::size_t send = std::min(reply.cut_after.value_or(reply.body.size()), std::min(declared, reply.body.size()));
      auto body = std::make_shared<std::string>(reply.body.substr(0, send));
      res.set_content_provider(declared, reply.content_type.empty() ? "text/plain" : reply.content_type,
                               [body, declared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
                                 // Returning false drops the connection: the rest never comes.
                                 return body->size() == declared && offset + (body->size() - offset) >= declared;
                               });
      return;
    }
    // Assigning the body directly avoids set_content(), which would add a Content-Type header.
    if (reply.content_type.empty()) res.body = reply.body;
    else res.set_content(reply.body, reply.content_type);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);
  // Only SO_REUSEADDR: with httplib's default SO_REUSEPORT two fakes could share a port.
  // TCP_NODELAY (taken over by every accepted socket): with Nagle against the client's
  // delayed ACK, every second reply on a kept-alive connection waits 40 ms.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // A kept-alive connection that stays idle is given up after two seconds.
  server.set_keep_alive_timeout(2);
  // Clients reuse a connection for as many requests as they like, as a real server lets them.
  server.set_keep_alive_max_count(100000);
  server.set_payload_max_length(64 * 1024 * 1024);
  // A held, delayed or stalled reply occupies its thread until it ends, so the pool is large
  // enough for many of them to wait while other requests are served.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
}

}  // namespace

namespace {

// httplib's stop() does nothing before the accept loop runs, so wait for it.
void start(auto& l) {
  l.thread = std::thread([s = l.server.get()] { s->listen_after_bind(); });
  // The wait is bounded at 2000 steps of 1 ms, so a server that never gets going does not hang the
  // test.
  for (int i = 0; i < 2000 && !l.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int FakeBackend::listen_http(const std::string& name, const std::string& host, int port) {
  auto& l = add_listener(name);
  l.server = std::make_unique<httplib::Server>();
  // The handlers are installed before the port is bound and the thread started, so the first
  // request already finds them.
  install_handlers(
      *l.server, name, [this](const RecordedRequest& r) { return answer(r); },
      [this](std::chrono::milliseconds d) { return wait_for(d); }, stopping_);
  int bound = bind_somewhere(port, [&](int p) { return l.server->bind_to_port(host, p); });
  // The listener is already in the list when this throws. stop() copes with that, since it has
  // neither a running thread nor a raw socket.
  if (bound <= 0) throw std::runtime_error("fake backend: cannot listen on " + host + ":" + std::to_string(port));
  start(l);
  return bound;
}

int FakeBackend::listen_https(const std::string& name, const Identity& identity, const std::string& host,
                              int port) {
  auto& l = add_listener(name);
  l.server = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
  // Checked before the port is bound, so a certificate and key that cannot be used fail here and
  // not at a client's handshake.
  if (!static_cast<httplib::SSLServer&>(*l.server).is_valid())
    throw std::runtime_error("fake backend: TLS context not valid");
  install_handlers(
      *l.server, name, [this](const RecordedRequest& r) { return answer(r); },
      [this](std::chrono::milliseconds d) { return wait_for(d); }, stopping_);
  int bound = bind_somewhere(port, [&](int p) { return l.server->bind_to_port(host, p); });
  if (bound <= 0) throw std::runtime_error("fake backend: cannot listen on " + host + ":" + std::to_string(port));
  start(l);
  return bound;
}

// The base of the silent, proxy and scripted listeners. on_accept runs on the accepting thread, so
// a callback with lasting work starts a worker; otherwise the next connection would have to wait
// for it.
int FakeBackend::listen_raw(const std::string& name, const std::string& host, int port,
                            std::function<void(Listener&, int)> on_accept) {
  auto& l = add_listener(name);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The same socket is tried with each candidate, as a failed bind leaves it unbound.
  int bound = bind_somewhere(port, [&](int p) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  });
  if (bound < 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("fake backend: cannot listen on " + host);
  }
  l.raw_fd = fd;
  l.thread = std::thread([this, &l, on_accept = std::move(on_accept)] {
    while (!stopping_) {
      pollfd p{l.raw_fd, POLLIN, 0};
      // The short timeout lets the loop see stopping_ even when nobody connects, so stop() can
      // join this thread before it closes the socket.
      if (::poll(&p, 1, 20) > 0) {
        int c = ::accept4(l.raw_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          std::lock_guard lock(mu_);
          // Recorded before the callback runs, so stop() closes the socket whatever the callback
          // does with it.
          l.raw_connections.push_back(c);
        }
        on_accept(l, c);
      }
    }
  });
  return bound;
}

// Accepts a connection and then neither reads nor answers, so a client runs into its own timeout.
// The log entry with method TCP is the only trace; the socket stays open until stop().
int FakeBackend::listen_silent(const std::string& name, const std::string& host, int port) {
  return listen_raw(name, host, port, [this](Listener& l, int) {
    std::lock_guard lock(mu_);
    log_.push_back(RecordedRequest{l.name, "TCP", "", "", {}, "", 0});
  });
}

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies bytes both ways until one side closes or the fake stops.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read as well, because recv() is what then reports the end;
      // skipping them would make the loop spin.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the opposite side. The end of either direction ends the whole tunnel.
      if (n <= 0 || !write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// Tunnels to target_port on the loopback address whatever host the client names, so a request for
// a public name reaches a local fake. The name asked for is kept as the path of the log entry.
int FakeBackend::listen_connect_proxy(const std::string& name, int target_port, const std::string& host) {
  return listen_raw(name, host, 0, [this, target_port](Listener& l, int c) {
    // Only the accepting thread adds to workers, and stop() joins that thread before it walks the
    // vector, so no lock is needed here.
    l.workers.emplace_back([this, &l, c, target_port] {
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
      }
      auto space = head.find(' ');
      // In "CONNECT host:443 HTTP/1.1" the spaces are at 7 and 16, so the 8 characters from
      // position 8, host:443, are logged.
      auto second = head.find(' ', space + 1);
      if (!head.starts_with("CONNECT ") || second == std::string::npos) return;
      {
        std::lock_guard lock(mu_);
        log_.push_back(RecordedRequest{l.name, "CONNECT", head.substr(space + 1, second - space - 1), "", {}, "", 0});
      }
      int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
      ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
      if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        write_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        ::close(target);
        return;
      }
      // A header of the proxy's own, which must not show up among the reply's headers.
      if (write_all(c, "HTTP/1.1 200 Connection established\r\nX-Proxy-Agent: fake\r\n\r\n"))
        relay(c, target, stopping_);
      ::close(target);
    });
  });
}

namespace {

// One connection of a scripted listener, plain or TLS. Reads wait in short slices so
// that a stopping fake is noticed; the socket itself is closed by stop().
class ScriptedConnection {
 public:
  ScriptedConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {
    // 20000 microseconds: a blocking read comes back after 20 ms with nothing, and read() and
    // handshake() then look at the stop flag before they try again.
    timeval slice{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  }
  ~ScriptedConnection() {
    if (ssl_) SSL_free(ssl_);
  }
  ScriptedConnection(const ScriptedConnection&) = delete;
  ScriptedConnection& operator=(const ScriptedConnection&) = delete;

  bool handshake(SSL_CTX* ctx) {
    // Without a context the connection stays plain. ssl_ is then null, and that is what read(),
    // write() and close() go by.
    if (!ctx) return true;
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!again(r)) return false;
    }
  }

  // The request's head and the body it declares; empty when the peer went away.
  std::string request() {
    std::string got;
    std::size_t want = std::string::npos;
    char buf[4096];
    // The length wanted is unknown until the head is complete. If the blank line starts at byte 96
    // and the head declares 20 bytes, want becomes 96 + 4 + 20 = 120; without a declared length
    // the request ends with its head.
    while (want == std::string::npos || got.size() < want) {
      int n = read(buf, sizeof buf);
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        want = end + 4;
        std::string head = got.substr(0, end);
        for (char& c : head) c = lower(c);
        // The leading line break keeps a longer name such as x-content-length from matching. The
        // searched text is 17 characters, so the number starts 17 further on; stoul skips the
        // space before it.
        auto at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) want += std::stoul(head.substr(at + 17));
      }
    }
    return got;
  }

  // On TLS the library writes to the socket itself, without the flag write_all() uses, which is
  // why the worker blocks SIGPIPE.
  bool write(std::string_view data) {
    if (!ssl_) return write_all(fd_, data);
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the conversation but leaves the descriptor open, since stop() closes it. Closing it here
  // would free the number for reuse, and stop() could then close some other socket.
  void close() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int read(char* buf, std::size_t size) {
    for (;;) {
      int n = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(size)) : static_cast<int>(::recv(fd_, buf, size, 0));
      if (n > 0) return n;
      // A timeout is the case that loops. End of stream, a real error and a stopping fake return
      // -1 alike; for a plain socket errno is looked at only when recv() did not return 0.
      if (ssl_ ? !again(n) : (n == 0 || (errno != EAGAIN && errno != EINTR) || stopping_)) return -1;
    }
  }

  bool again(int r) {
    // On a socket with a receive timeout, the want-read result means that no data came within the
    // slice, so the call can simply be repeated.
    int e = SSL_get_error(ssl_, r);
    return !stopping_ && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
};

// Relies on the blank line being present, as it is in what request() returns when not empty.
RecordedRequest parse_request(const std::string& name, const std::string& raw) {
  RecordedRequest r;
  r.listener = name;
  auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  auto space = line.find(' ');
  auto second = line.find(' ', space + 1);
  r.method = line.substr(0, space);
  std::string target = line.substr(space + 1, second - space - 1);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  // line_end stands at the line break before the next header. The last header has no break after
  // it, so next becomes npos and ends the loop.
  while (line_end != std::string::npos && line_end < head.size()) {
    std::size_t next = head.find("\r\n", line_end + 2);
    std::string header = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    auto colon = header.find(':');
    // A line without a colon is passed over. Names keep their spelling, since
    // RecordedRequest::header() compares them without regard to case.
    if (colon != std::string::npos) {
      auto value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(header.substr(0, colon), value);
    }
    line_end = next;
  }
  return r;
}

}  // namespace

std::string raw_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Serves one request per connection and sends the handler's bytes as they are, so a test can
// produce replies that an HTTP library would not. With a null identity the listener is plain;
// otherwise the workers share one TLS context, which their captures keep alive.
int FakeBackend::listen_scripted(const std::string& name, RawHandler handler, const Identity* identity,
                                 const std::string& host, int port) {
  std::shared_ptr<SSL_CTX> ctx;
  if (identity) {
    ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), identity->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get()) != 1)
      throw std::runtime_error("fake backend: TLS context not valid");
  }
  return listen_raw(name, host, port, [this, ctx, handler = std::move(handler)](Listener& l, int c) {
    l.workers.emplace_back([this, &l, c, ctx, handler] {
      // A write to a peer that left fails with EPIPE instead of ending the test program.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      ScriptedConnection connection(c, stopping_);
      if (!connection.handshake(ctx.get())) return;
      std::string raw = connection.request();
      // An empty request means that the peer left or the fake is stopping; nothing is logged and
      // the handler is not called.
      if (raw.empty()) return;
      RecordedRequest request = parse_request(l.name, raw);
      {
        std::lock_guard lock(mu_);
        log_.push_back(request);
      }
      RawReply reply = handler(request);
      // The lead goes out at once and the drip follows in pieces, with a wait before each one, the
      // first included. A drip of 10 bytes with piece 4 is sent as 4, 4 and 2.
      if (!connection.write(reply.lead)) return;
      std::string_view drip = reply.drip;
      while (!drip.empty()) {
        if (!wait_for(reply.every)) return;
        std::size_t n = std::min(reply.piece, drip.size());
        if (!connection.write(drip.substr(0, n))) return;
        drip.remove_prefix(n);
      }
      connection.close();
    });
  });
}

// The flag is set first so that waiting threads begin to give up. The lock is held only to collect
// the listeners, because threads being joined may still need it to log. A second call finds
// nothing left to join or close, so the destructor may follow an explicit stop().
void FakeBackend::stop() {
  stopping_ = true;
  std::vector<Listener*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& l : listeners_) all.push_back(l.get());
  }
  // Each server is told to stop before its thread is joined, since that thread returns only when
  // its accept loop ends.
  for (auto* l : all)
    if (l->server) l->server->stop();
  for (auto* l : all) {
    // The accepting thread goes first: once it has ended, no worker or connection can be added to
    // the lists below.
    if (l->thread.joinable()) l->thread.join();
    for (auto& w : l->workers) w.join();
    l->workers.clear();
    if (l->raw_fd >= 0) {
      ::close(l->raw_fd);
      l->raw_fd = -1;
    }
    // Closed only after the workers have finished, so that none of them uses a descriptor number
    // that has been given to something else.
    for (int c : l->raw_connections) ::close(c);
    l->raw_connections.clear();
  }
}

// Gives a port for tests of a refused connection. The socket is bound to prove the port free but
// never listens, and it is closed before the port is returned.
int closed_port(const std::string& host) {
  // A port that binds now has no listener; nothing is left bound on it afterwards.
  int port = bind_somewhere(0, [&](int p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
  if (port < 0) throw std::runtime_error("closed_port: no free port");
  return port;
}

}  // namespace testing_support
