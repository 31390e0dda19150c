/*
 * Finds out whether the game server is up, how full it is and how fast it answers. status_task
 * uses the HTTPS answer if there is one; otherwise probe connects to the game port, sets up TLS,
 * asks for the status and then times a ping on the same connection. One deadline, fixed before the
 * name lookup and carried in Stream, limits the waits in connect, read and write. Failures travel
 * up as error texts as far as status_task, which drops them. The framing functions at the end turn
 * payloads into length-prefixed packets and back.
 */
#include "server_status.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <future>
#include <memory>

#include "account.hpp"
#include "build_settings.hpp"
#include "support/fd.hpp"
#include "support/pool.hpp"
#include "support/sigpipe.hpp"

namespace server_status {
namespace json = support::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Packet id 1 and an eight-byte number, 42; measure_ping expects the same nine bytes back.
constexpr std::uint8_t kPing[9] = {0x01, 0, 0, 0, 0, 0, 0, 0, 42};

ServerStatus online(Players p, std::optional<std::uint64_t> ping = std::nullopt) {
  return ServerStatus{State::online, p.online, p.max, ping};
}

// A non-negative integer within [min, kMaxPlayers]; fractions, exponents and signs are no integers.
std::optional<std::uint32_t> count(const json::Value* v, std::uint32_t min) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  auto n = v->get<std::uint64_t>();
  if (n < min || n > kMaxPlayers) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

using json::member;

// ---- https_status ----

std::expected<ServerStatus, std::string> read_status(const json::Value& body) {
  // OFFLINE and UNKNOWN are complete answers: the counts are not looked at, and since they are
  // returned as success, status_task does not go on to the probe.
  const json::Value* state = member(body, "state");
  if (state && *state == "OFFLINE") return ServerStatus{State::offline};
  if (state && *state == "UNKNOWN") return ServerStatus{State::unknown};
  if (!state || *state != "ONLINE") return std::unexpected(kInvalidState);
  auto players = count(member(body, "playersOnline"), 0);
  if (!players) return std::unexpected(kInvalidCount);
  auto max = count(member(body, "playersMax"), 1);
  if (!max) return std::unexpected(kInvalidMaximum);
  return online({*players, *max});
}

// ---- probe ----

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  // With 0.3 ms left the result is 1 ms, so 0 means just one thing to callers: the deadline has
  // passed.
  if (left <= 0ns) return 0ms;
  // Rounded up: a time-out of 0 would mean "wait for ever" to poll and to the socket.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes; false at the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each turn, so a signal that interrupts poll does not restart the full
    // wait.
    auto left = left_until(deadline);
    if (left == 0ms) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;  // an error or hang-up shows in the call that follows
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to one address by the deadline, or -1.
int connect_by(const addrinfo& a, Clock::time_point deadline) {
  support::Fd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (fd.fd < 0) return -1;
  if (::connect(fd.fd, a.ai_addr, a.ai_addrlen) != 0) {
    // A non-blocking connect usually reports EINPROGRESS and goes on in the background. Becoming
    // writable means only that it has finished; SO_ERROR below tells how.
    if (errno != EINPROGRESS || !wait_for(fd.fd, POLLOUT, deadline)) return -1;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
  }
  return fd.release();
}

// Tries the addresses in the order getaddrinfo gives them. They share one deadline, so time spent
// on one is gone for the next. The caller owns the returned descriptor.
std::expected<int, std::string> connect_first(std::string_view host, std::uint16_t port,
                                              Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(host);
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return std::unexpected(kDnsFailed);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::size_t tried = 0;
  for (const addrinfo* a = found; a && tried < kMaxAddresses; a = a->ai_next, ++tried) {
    if (left_until(deadline) == 0ms) break;
    int fd = connect_by(*a, deadline);
    if (fd >= 0) return fd;
  }
  return std::unexpected(kConnectFailed);
}

// Given PEM text is used instead of the system's roots, not in addition to them. One certificate
// accepted by the store is enough for success.
bool load_roots(SSL_CTX* ctx, const std::optional<std::string>& pem) {
  if (!pem) return SSL_CTX_set_default_verify_paths(ctx) == 1;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store holds its own reference, so ours is released whether or not the certificate was
    // added.
    added += X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return added > 0;
}

bool ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Server name and certificate check for `host`: SNI and a DNS name, or an IP address.
bool name_session(SSL* ssl, const std::string& host) {
  // SNI carries DNS names only, so an address is matched against the certificate's IP entries
  // instead. Without the name check, a valid certificate for some other host would pass.
  if (ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// One TLS call, made again while it waits on the socket, until the deadline. The socket
// is non-blocking, so no single read, write or handshake step outlives the budget.
template <class Call>
int by_deadline(const Stream& s, Call call) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an old entry could turn a plain
    // wait into a failure.
    ERR_clear_error();
    int r = call();
    if (r > 0) return r;
    short events = 0;
    switch (SSL_get_error(s.ssl, r)) {
      case SSL_ERROR_WANT_READ: events = POLLIN; break;
      case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
      default: return r;
    }
    if (!wait_for(SSL_get_fd(s.ssl), events, s.deadline)) return -1;
  }
}

// SSL_read may deliver fewer bytes than asked for, hence the loop. On false, part of `out` may
// already be filled.
bool read_exact(const Stream& s, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    int r = by_deadline(s, [&] { return SSL_read(s.ssl, out + got, static_cast<int>(n - got)); });
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Members are destroyed in reverse order: the SSL object, its context, then the socket. SSL_set_fd
// does not make OpenSSL the owner of the descriptor, so the socket must be kept here.
struct Session {
  support::Fd socket;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};  // freed without a close notification
  explicit Session(int fd) : socket(fd) {}
};

// Sends nothing itself. Verification and the expected name must be set before the first write,
// because that write runs the handshake; a certificate that fails the check therefore shows up as
// kSendFailed from the first send.
std::expected<void, std::string> start_tls(Session& s, const std::string& host,
                                           const std::optional<std::string>& roots_pem) {
  s.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.ctx || !load_roots(s.ctx.get(), roots_pem)) return std::unexpected(kTlsFailed);
  SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_PEER, nullptr);
  s.ssl.reset(SSL_new(s.ctx.get()));
  if (!s.ssl) return std::unexpected(kTlsFailed);
  if (!name_session(s.ssl.get(), host)) return std::unexpected(kInvalidTlsName);
  if (SSL_set_fd(s.ssl.get(), s.socket.fd) != 1) return std::unexpected(kTlsFailed);
  SSL_set_connect_state(s.ssl.get());  // the handshake runs with the first write
  return {};
}

// The order matters: the handshake puts the connection in status mode, and only then does the
// one-byte request, packet id 0 without fields, ask for the status.
std::expected<Players, std::string> exchange_status(const Stream& stream, std::string_view host, std::uint16_t port) {
  if (auto r = send(stream, handshake(host, port)); !r) return std::unexpected(r.error());
  const std::uint8_t request[] = {0x00};
  if (auto r = send(stream, request); !r) return std::unexpected(r.error());
  auto response = packet(stream);
  if (!response) return std::unexpected(response.error());
  return parse(*response);
}

// Must follow exchange_status on the same stream, so that the TLS handshake is already over and
// not counted. The time is cut to whole milliseconds: 12.9 ms gives 12.
std::expected<std::uint64_t, std::string> measure_ping(const Stream& stream) {
  const auto start = Clock::now();
  if (auto r = send(stream, kPing); !r) return std::unexpected(r.error());
  auto pong = packet(stream);
  if (!pong) return std::unexpected(pong.error());
  if (!std::equal(pong->begin(), pong->end(), std::begin(kPing), std::end(kPing))) return std::unexpected(kInvalidPong);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// The six keys are written in every state; a number that was not obtained becomes null, distinct
// from a real 0.
json::Value to_json(const ServerStatus& s) {
  auto number = [](const auto& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Value out = json::Value::object();
  out["state"] = s.state == State::online ? "online" : s.state == State::offline ? "offline" : "unknown";
  out["label"] = s.state == State::online ? kOnlineLabel : s.state == State::offline ? kOfflineLabel : kUnknownLabel;
  out["playersOnline"] = number(s.playersOnline);
  out["playersMax"] = number(s.playersMax);
  out["ping"] = number(s.ping);
  out["message"] = kMessage;
  return out;
}

Reach configured() { return Reach{std::string(config::api_base), std::string(config::api_host)}; }

std::expected<ServerStatus, std::string> https_status(const Reach& reach) {
  // 1.
  auto client = network::client(
      {.total_timeout = 8s, .connect_timeout = 5s, .pins = reach.pins, .roots_pem = reach.roots_pem});
  if (!client) return std::unexpected(kHttpUnavailable);
  // 2-4. The path is resolved against the base, which ends in "/".
  auto base = account::base_url(reach.base_text);
  if (!base) return std::unexpected(kHttpsUnavailable);
  auto url = support::url::join(*base, kStatusPath);
  if (!url) return std::unexpected(kHttpsUnavailable);
  network::Request request{.url = *url, .max_body = kMaxStatusBody, .refuse_declared_over_max = true};
  auto reply = network::blocking_send(*client, request);
  if (!reply) {
    // The status line decides first; then a body over the cap, a broken one, or no reply.
    const auto& e = reply.error();
    // A 503 whose body breaks off is reported by its status, while a 200 that breaks off counts as
    // interrupted.
    if (e.status != 0 && (e.status < 200 || e.status > 299)) return std::unexpected(kHttpsStatusUnavailable);
    if (e.kind == network::ErrorKind::TooLarge) return std::unexpected(kStatusTooLarge);
    return std::unexpected(e.status != 0 ? kHttpsInterrupted : kHttpsUnavailable);
  }
  if (reply->status < 200 || reply->status > 299) return std::unexpected(kHttpsStatusUnavailable);
  // 5-6.
  auto body = json::parse(reply->body, json::Duplicates::LastWins);
  if (!body) return std::unexpected(kInvalidStatus);
  return read_status(*body);
}

// Succeeds or fails as a whole: player counts already received are dropped when the ping fails.
std::expected<ServerStatus, std::string> probe(std::string_view host, std::uint16_t port,
                                               const std::optional<std::string>& roots_pem) {
  // 1-2.
  if (port == 0 || host.empty() || host.size() > 253) return std::unexpected(kEndpointNotConfigured);
  const auto deadline = Clock::now() + kProbeBudget;
  // Writing to a socket that the peer has closed raises SIGPIPE, which by default ends the
  // process. Declared before the session, the guard outlasts it.
  support::NoSigpipe no_sigpipe;

  // 3-5. The first of at most four addresses that connects within the budget. The socket
  // stays non-blocking: every later handshake step, read and write waits only for what is
  // left until the one deadline, so a peer that drips its bytes cannot stretch the probe.
  auto fd = connect_first(host, port, deadline);
  if (!fd) return std::unexpected(fd.error());
  Session session(*fd);
  if (left_until(deadline) == 0ms) return std::unexpected(kTimeout);

  // 6.
  const std::string name(host);
  if (auto tls = start_tls(session, name, roots_pem); !tls) return std::unexpected(tls.error());

  // 7-10.
  const Stream stream{session.ssl.get(), deadline};
  auto players = exchange_status(stream, host, port);
  if (!players) return std::unexpected(players.error());
  auto ping = measure_ping(stream);
  if (!ping) return std::unexpected(ping.error());
  return online(*players, *ping);
}

ServerStatus status_task(const Reach& reach) {
  if (auto s = https_status(reach)) return *s;
  if (auto s = probe(reach.game_host, reach.game_port, reach.roots_pem)) return *s;
  return ServerStatus{};
}

// Blocks the calling thread until the job is done. The job works on its own copy of `reach`.
ServerStatus server_status(support::Runtime& runtime, const Reach& reach) {
  // The job alone holds the promise: a job that ends abnormally breaks it.
  auto promise = std::make_shared<std::promise<ServerStatus>>();
  auto result = promise->get_future();
  runtime.blocking.post([p = std::move(promise), reach]() mutable {
    // Moving the pointer into a local ties the promise to this run: if status_task throws, the
    // promise is destroyed unset, get() throws and the caller receives the unknown record.
    auto owned = std::move(p);
    owned->set_value(status_task(reach));
  });
  try {
    return result.get();
  } catch (...) {
    return ServerStatus{};
  }
}

ServerStatus server_status(support::Runtime& runtime) { return server_status(runtime, configured()); }

// ---- framing ----

std::vector<std::uint8_t> varint(std::uint32_t value) {
  // Seven bits per byte, lowest first, with the top bit set while more follow. 300 becomes AC 02:
  // its low seven bits are 2C, plus 80, and 300 >> 7 is 2. Testing at the end gives 0 its one
  // byte.
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = value & 0x7f;
    value >>= 7;
    out.push_back(value ? (b | 0x80) : b);
  } while (value);
  return out;
}

std::expected<std::uint32_t, std::string> read_varint(std::span<const std::uint8_t>& bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (bytes.empty()) return std::unexpected(kInvalidPacket);
    std::uint8_t b = bytes.front();
    bytes = bytes.subspan(1);
    // Four bytes carry 28 bits, so the fifth may hold only the top four of 32. Above 0F it would
    // overflow or announce a sixth byte.
    if (i == 4 && b > 0x0f) return std::unexpected(kInvalidVarInt);
    value |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return std::unexpected(kInvalidVarInt);
}

// Builds the payload without its length prefix, which send adds. The fields are id 0, protocol
// (767 becomes FF 05), host length, host, port, and 1 to ask for status.
std::vector<std::uint8_t> handshake(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out{0x00};
  auto append = [&](const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
  append(varint(kProtocol));
  append(varint(static_cast<std::uint32_t>(host.size())));
  out.insert(out.end(), host.begin(), host.end());
  // The port goes high byte first: 25565 is 63 DD.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  out.push_back(0x01);
  return out;
}

std::expected<Players, std::string> parse(std::span<const std::uint8_t> payload) {
  auto id = read_varint(payload);
  if (!id) return std::unexpected(id.error());
  if (*id != 0) return std::unexpected(kInvalidResponse);
  auto length = read_varint(payload);
  if (!length) return std::unexpected(length.error());
  // `payload` has shrunk to what follows the two VarInts, so a text cut short and extra bytes
  // after it are both refused.
  if (*length != payload.size()) return std::unexpected(kInvalidJsonLength);
  auto text = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                          json::Duplicates::LastWins);
  if (!text) return std::unexpected(kInvalidJson);
  const json::Value* players = member(*text, "players");
  auto online_count = players ? count(member(*players, "online"), 0) : std::nullopt;
  if (!online_count) return std::unexpected(kInvalidPlayerCount);
  auto max = count(member(*players, "max"), 1);
  if (!max) return std::unexpected(kInvalidPlayerLimit);
  return Players{*online_count, *max};
}

std::expected<void, std::string> send(const Stream& stream, std::span<const std::uint8_t> payload) {
  // The prefix counts the payload but not itself: the one-byte status request goes out as 01 00.
  std::vector<std::uint8_t> frame = varint(static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // A socket BIO buffers nothing: a whole write is on the socket when it returns. Without
  // partial writes a call that waited is made again with the same bytes, as TLS requires.
  const int size = static_cast<int>(frame.size());
  if (by_deadline(stream, [&] { return SSL_write(stream.ssl, frame.data(), size); }) != size)
    return std::unexpected(kSendFailed);
  return {};
}

// The prefix is read byte by byte because its width is unknown until a byte without the top bit
// arrives, and reading further would eat into the payload. The fifth byte ends the loop either
// way: it is refused or has no top bit.
std::expected<std::vector<std::uint8_t>, std::string> packet(const Stream& stream) {
  std::uint32_t length = 0;
  for (int i = 0;; ++i) {
    std::uint8_t b = 0;
    if (!read_exact(stream, &b, 1)) return std::unexpected(kInvalidPacket);
    if (i == 4 && b > 0x0f) return std::unexpected(kInvalidVarInt);
    length |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  // Checked before the buffer is allocated, so the peer's number cannot demand more than 65536
  // bytes.
  if (length == 0 || length > kMaxPacket) return std::unexpected(kPacketTooLarge);
  std::vector<std::uint8_t> payload(length);
  if (!read_exact(stream, payload.data(), length)) return std::unexpected(kReadFailed);
  return payload;
}

}  // namespace server_status
