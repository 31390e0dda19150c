#include "network.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "build_settings.hpp"
#include "support/ascii.hpp"
#include "support/large_pages.hpp"

namespace network {

namespace {

constexpr auto kFallbackConnect = 12s;
constexpr auto kFallbackTotalAsync = 30s;
constexpr auto kFallbackTotalBlocking = 90s;

bool same_name(std::string_view a, std::string_view b) { return support::ascii::equal_ignoring_case(a, b); }

bool token(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kExtra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Header values travel on one line; CR, LF or NUL would start a header of their own.
bool clean_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t end = s.find('.', i);
    if (end == std::string_view::npos) end = s.size();
    auto part = s.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// "a.b.c.d:port"
bool address(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || !ipv4(s.substr(0, colon))) return false;
  auto port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    auto* next = curl_slist_append(list, s.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

using Clock = std::chrono::steady_clock;

// The body received over time, sampled just often enough to look one window back.
class RateWatch {
 public:
  RateWatch(RateFloor floor, Clock::time_point start)
      : floor_(floor), step_(std::max<std::chrono::milliseconds>(floor.window / 32, 1ms)) {
    samples_.emplace_back(start, 0);
  }

  // True once fewer than the floor's bytes arrived in the last window.
  bool below(Clock::time_point now, std::uint64_t received) {
    if (now - samples_.back().first >= step_) samples_.emplace_back(now, received);
    // The window starts at the newest sample that is at least one window old.
    while (samples_.size() > 1 && now - samples_[1].first >= floor_.window) samples_.pop_front();
    if (now - samples_.front().first < floor_.window) return false;
    return received - samples_.front().second < floor_.bytes;
  }

 private:
  RateFloor floor_;
  std::chrono::milliseconds step_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// What the callbacks of one transfer see and leave behind.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  Response response;
  std::size_t received = 0;
  std::optional<RateWatch> watch;
  bool head_done = false;
  bool connected = false;
  bool too_large = false;
  bool stopped = false;
  bool too_slow = false;
};

long status_line(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The final head is in: its status, the declared length against the cap, then the
// caller's look. False stops the transfer.
bool end_head(Transfer& t) {
  long status = status_line(t.easy);
  t.head_done = true;
  t.response.status = status;
  if (t.request->refuse_declared_over_max && t.request->method != "HEAD") {
    if (auto length = header(t.response.headers, "Content-Length")) {
      // A declared length that is not a plain number is left to libcurl to refuse.
      std::uint64_t declared = 0;
      bool number = !length->empty() && length->size() <= 19;
      for (char c : *length) {
        if (c < '0' || c > '9') number = false;
        else declared = declared * 10 + static_cast<unsigned>(c - '0');
      }
      if (number && declared > t.request->max_body) {
        t.too_large = true;
        return false;
      }
      // One buffer of the declared size (within the cap), not one grown by doubling.
      if (number && !t.request->on_body) {
        t.response.body.reserve(static_cast<std::size_t>(declared));
        support::prefer_large_pages(t.response.body.data(), t.response.body.capacity());
      }
    }
  }
  if (t.request->on_head && !t.request->on_head(t.response)) {
    t.stopped = true;
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (t.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();  // a new head (after a 1xx)
    return n;
  }
  // libcurl ends a head at a line that begins with CR or LF, whatever else is on it.
  if (!line.starts_with('\r') && !line.starts_with('\n')) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
  }
  // An informational head is followed by the real reply.
  long status = status_line(t.easy);
  if (status >= 100 && status < 200) return n;
  return end_head(t) ? n : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Body bytes mean the head is over, whatever our reading of it made of its lines.
  if (!t.head_done && !end_head(t)) return 0;
  if (n > t.request->max_body - t.received) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
  } else {
    t.response.body.append(data, n);
  }
  return n;
}

// Runs once the connection exists (TCP, TLS and any proxy tunnel), before the request
// goes out: from here on a failure may have reached the server and is never retried.
// Sockets are opened close-on-exec, so a child started meanwhile holds no connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.watch || !t.watch->below(Clock::now(), t.received)) return 0;
  t.too_slow = true;
  return 1;
}

bool connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

Error fail(ErrorKind kind, std::string detail, long status = 0) { return Error{kind, std::move(detail), status}; }

}  // namespace

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return std::string_view(v);
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<CURL*> idle;  // handles with their live connections, ready for the next request

  ~Impl() {
    for (auto* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    if (options.max_idle && idle.size() >= *options.max_idle) {
      curl_easy_cleanup(h);
      return;
    }
    idle.push_back(h);
  }
};

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<Client, Error> client(ClientOptions options) {
  global_init();
  for (const auto& pin : options.pins)
    if (pin.host.empty() || !address(pin.address))
      return std::unexpected(fail(ErrorKind::Build, "invalid fixed address for " + pin.host));
  if (options.total_timeout < 0ms || options.connect_timeout < 0ms ||
      (options.rate_floor && options.rate_floor->window <= 0ms))
    return std::unexpected(fail(ErrorKind::Build, "invalid time-out"));
  // A test or demo build compiles in its own authority; roots a caller names still win.
  if (!options.roots_pem && !config::update_roots.empty()) options.roots_pem = std::string(config::update_roots);
  auto impl = std::make_shared<Client::Impl>();
  impl->options = std::move(options);
  // Building one handle up front makes a client that could never send fail here.
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(fail(ErrorKind::Build, "libcurl could not make a handle"));
  impl->idle.push_back(probe);
  return Client(std::move(impl));
}

Result Client::perform(const Request& request) const {
  const ClientOptions& o = impl_->options;
  if (!token(request.method)) return std::unexpected(fail(ErrorKind::Build, "invalid method"));
  if ((request.url.scheme != "http" || o.https_only) && request.url.scheme != "https")
    return std::unexpected(fail(ErrorKind::Build, "unsupported scheme"));
  if (request.url.host.empty()) return std::unexpected(fail(ErrorKind::Build, "no host"));

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    if (!token(name) || !clean_value(value)) return std::unexpected(fail(ErrorKind::Build, "invalid header"));
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(fail(ErrorKind::Build, "out of memory"));
  }
  if (request.bearer) {
    if (request.bearer->empty() || !clean_value(*request.bearer) || request.bearer->find(' ') != std::string::npos)
      return std::unexpected(fail(ErrorKind::Build, "invalid bearer"));
    headers.add("Authorization: Bearer " + *request.bearer);
  }
  headers.add("Expect:");  // no "100 Continue" round trip before a body
  // libcurl would call an empty POST a form; one without a body has no media type.
  if (request.method == "POST" && !request.body && !header(request.headers, "Content-Type"))
    headers.add("Content-Type:");

  Slist pins;
  for (const auto& pin : o.pins) pins.add(pin.host + ":" + std::to_string(pin.port) + ":" + pin.address);

  CURL* easy = impl_->take();
  if (!easy) return std::unexpected(fail(ErrorKind::Build, "libcurl could not make a handle"));

  Transfer t;
  t.easy = easy;
  t.request = &request;
  const std::string url = request.url.text();

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.rate_floor) {
    t.watch.emplace(*o.rate_floor, Clock::now());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob roots{};
  if (o.roots_pem) {
    roots.data = const_cast<char*>(o.roots_pem->data());
    roots.len = o.roots_pem->size();
    roots.flags = CURL_BLOB_COPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (o.proxy == Proxy::None) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // A proxy's answer to CONNECT is not the reply; keep it out of the header callback.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.keepalive) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive->count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive->count()));
  }
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);  // each pooled handle keeps one connection
  if (request.piece_size) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.piece_size));
  if (pins.list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, pins.list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") curl_easy_setopt(easy, CURLOPT_POST, 1L);
    else curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      const std::string& body = request.body ? *request.body : std::string();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
    }
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  char reason[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, reason);
  CURLcode code = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // A reply cut inside its head still tells its status line, a refusal's included.
  long status = t.head_done ? t.response.status : status_line(easy);
  if (status < 200) status = 0;
  impl_->give_back(easy);

  std::string detail = reason[0] ? reason : curl_easy_strerror(code);
  if (code == CURLE_OK && t.head_done) return std::move(t.response);
  if (code == CURLE_OK) return std::unexpected(fail(ErrorKind::Transfer, "reply ended inside its head", status));
  if (t.too_large) return std::unexpected(fail(ErrorKind::TooLarge, "reply over the size cap", status));
  if (t.stopped) return std::unexpected(fail(ErrorKind::Stopped, "stopped by the caller", status));
  if (t.too_slow)
    return std::unexpected(fail(t.connected ? ErrorKind::Timeout : ErrorKind::Connect, "below the rate floor", status));
  if (!t.connected && connect_failure(code)) return std::unexpected(fail(ErrorKind::Connect, detail));
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(fail(ErrorKind::Timeout, detail, status));
  return std::unexpected(fail(ErrorKind::Transfer, detail, status));
}

bool production(const support::url::Url& url) {
  return url.scheme == "https" && url.host == config::api_host && url.port_or_default() == 443 &&
         url.username.empty() && !url.password;
}

namespace {

Result send_with_fallback(const Client& caller, const Request& request, std::chrono::seconds fallback_total) {
  // The request is a value the caller keeps, so the retry sends exactly the same
  // method, URL, headers and body.
  const bool retry_allowed = production(request.url);
  auto first = caller.perform(request);
  if (first || first.error().kind != ErrorKind::Connect || !retry_allowed) return first;

  ClientOptions fallback;
  fallback.total_timeout = fallback_total;
  fallback.connect_timeout = kFallbackConnect;
  fallback.proxy = Proxy::None;
  fallback.pins = {Pin{std::string(config::api_host), 443, std::string(config::api_fallback)}};
  fallback.roots_pem = caller.options().roots_pem;
  auto fresh = client(std::move(fallback));
  if (!fresh) return std::unexpected(fresh.error());
  return fresh->perform(request);
}

}  // namespace

Result send(const Client& client, const Request& request) {
  return send_with_fallback(client, request, kFallbackTotalAsync);
}

Result blocking_send(const Client& client, const Request& request) {
  return send_with_fallback(client, request, kFallbackTotalBlocking);
}

}  // namespace network
