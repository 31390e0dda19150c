// HTTP requests to the backend and other hosts, on libcurl.
//
// Every client of the launcher comes from `network::client`, which takes the caller's
// settings (time-outs, keep-alive, idle pool limit, proxy handling). No client follows
// redirects, speaks anything but HTTP/1.1 over http or https, or turns off the
// certificate and host-name checks; the trusted roots are the system's, or only the
// build's own authority where a test or demo build compiles one in.
//
//   auto c = network::client({.total_timeout = 15s, .connect_timeout = 5s});
//   network::Request r{.method = "POST", .url = *url,
//                      .headers = {{"Content-Type", "application/json"}},
//                      .body = json_text, .max_body = 32768};
//   auto result = network::send(*c, r);   // one retry through the fixed address
//   if (!result && result.error().kind == network::ErrorKind::Connect) ...
//
// HTTP statuses are never errors: a 3xx, 4xx or 5xx reply is a `Response`. Response
// bodies are read through the request's size cap while they stream; a caller that
// streams to disk passes `on_body` and nothing is buffered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/url.hpp"

namespace network {

using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive).
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

enum class Proxy {
  FromEnvironment,  // libcurl's own reading of http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY
  None,
};

// A fixed address for one host and port, in place of its name lookup. TLS still checks
// the certificate against the host name.
struct Pin {
  std::string host{};
  std::uint16_t port = 443;
  std::string address{};  // "IPv4:port"
};

// A floor on the rate of a transfer: fewer than `bytes` of body received in any
// `window` (the first one counted from the start) ends it as ErrorKind::Timeout. A peer
// that drips cannot hold such a transfer for longer than about (size / bytes + 1)
// windows, while a slow but steady one of any length completes.
struct RateFloor {
  std::uint64_t bytes = 0;
  std::chrono::milliseconds window{0};
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};    // whole exchange, body included; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // name lookup, TCP and TLS; 0 = libcurl's 300 s
  std::optional<RateFloor> rate_floor{};         // none = no floor
  bool https_only = false;  // refuse any other scheme before anything is sent
  std::optional<std::chrono::seconds> keepalive{};  // TCP keep-alive idle time and interval
  std::optional<std::size_t> max_idle{};          // idle pooled connections kept; none = no limit
  Proxy proxy = Proxy::FromEnvironment;
  std::vector<Pin> pins{};
  // PEM roots used in place of the system's (and of the build's own). Only tests set it
  // (a test authority); the fallback client of `send` inherits it from the caller's client.
  std::optional<std::string> roots_pem{};
};

struct Response {
  long status = 0;
  Headers headers{};  // as received, in order
  std::string body{};  // empty when the request streamed it through `on_body`
};

inline constexpr std::size_t kDefaultMaxBody = 8 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  support::url::Url url{};
  Headers headers{};
  std::optional<std::string> body{};  // sent as it is; the caller sets Content-Type
  std::optional<std::string> bearer{};  // sent as "Authorization: Bearer …"
  std::size_t max_body = kDefaultMaxBody;
  // A declared Content-Length above `max_body` fails as soon as the head arrives.
  bool refuse_declared_over_max = true;
  // Largest piece handed to `on_body` (libcurl's receive buffer); 0 = libcurl's 16 KiB.
  std::size_t piece_size = 0;
  // Called once the status and headers of the final reply are in (the head ends where
  // libcurl ends it), before any of its body; false stops the transfer
  // (ErrorKind::Stopped). A reply that ends inside its head never reaches it.
  std::function<bool(const Response& head)> on_head{};
  // When set, the body goes here piece by piece instead of into Response::body; false
  // stops the transfer.
  std::function<bool(std::string_view piece)> on_body{};
};

enum class ErrorKind {
  Build,     // the client or the request could not be built; nothing was sent
  Connect,   // no connection: name lookup, TCP connect, TLS handshake, connect time-out
  Timeout,   // the total time-out or the rate floor ran out after the connection was made
  TooLarge,  // the body (declared or received) is over the request's cap
  Stopped,   // a callback of the request stopped the transfer
  Transfer,  // any other failure after connecting: broken or cut reply (head included), read error
};

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string detail{};  // libcurl's reason, for diagnostics only
  long status = 0;     // the status line of the final reply when it had arrived, else 0
};

using Result = std::expected<Response, Error>;

class Client {
 public:
  // One attempt on this client, never retried. Safe to call from several threads.
  Result perform(const Request& request) const;
  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  friend std::expected<Client, Error> client(ClientOptions options);
};

// The one place where clients are built.
std::expected<Client, Error> client(ClientOptions options);

// True for https URLs of the production API host on port 443 with no user name or password.
bool production(const support::url::Url& url);

// Sends on the caller's client; when that fails with ErrorKind::Connect and the URL is
// the production endpoint, sends the same request once more through a fresh client
// pinned to the fixed fallback address (no proxy, 12 s to connect, 30 s in all) and
// returns that result instead. Task bodies call it: it blocks the runtime worker,
// which the growing task pool allows.
Result send(const Client& client, const Request& request);

// The same for blocking work (update passes, the status probe): the fallback client
// gets 90 s in all.
Result blocking_send(const Client& client, const Request& request);

}  // namespace network
