// The libcurl client against the fake backend on loopback: what goes on the wire, how
// replies and faults come back, the body caps, trust and proxies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "network.hpp"
#include "support/backend/fake_backend.hpp"

namespace {

using namespace std::chrono_literals;
using network::ErrorKind;
using testing_support::FakeBackend;
using testing_support::Reply;
using testing_support::TestPki;

// The function-local static builds the authority at the first call and keeps it for the whole run,
// so the certificates the listeners present and the roots the clients trust come from the same
// instance across tests.
const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

support::url::Url url(const std::string& text) {
  auto u = support::url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

network::Client make_client(network::ClientOptions options = {}) {
  // Zero counts as "not set" here and becomes 5 s, so a test cannot ask for a zero timeout through
  // this helper. A test that wants no test roots has to call network::client itself, because the
  // next line fills them in.
  if (options.total_timeout == 0ms) options.total_timeout = 5s;
  if (!options.roots_pem) options.roots_pem = pki().ca_pem();
  auto c = network::client(std::move(options));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// GoogleTest builds a new fixture object for each test, so replies and log entries do not carry
// over and log indexes start from the test's own first request.
class Network : public ::testing::Test {
 protected:
  void SetUp() override { port_ = fake_.listen_http("plain"); }
  // Valid once SetUp has stored the port. There is no trailing slash, so the paths handed to get()
  // begin with one.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  network::Request get(const std::string& path) { return network::Request{.url = url(base() + path)}; }

  FakeBackend fake_;
  int port_ = 0;
};

TEST_F(Network, StatusesAreResponsesAndRedirectsAreNotFollowed) {
  fake_.reply("GET", "/ok", Reply::json(200, R"({"a":1})"));
  fake_.reply("GET", "/busy", Reply::json(503, R"({"error":"busy"})"));
  // The target is a working route on purpose: a client that followed it would come back with 200
  // instead of 302.
  fake_.reply("GET", "/moved", Reply::redirect(302, base() + "/ok"));
  auto c = make_client();

  auto ok = c.perform(get("/ok"));
  ASSERT_TRUE(ok.has_value()) << ok.error().detail;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"a":1})");
  EXPECT_EQ(network::header(ok->headers, "content-type"), "application/json");

  auto busy = c.perform(get("/busy"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);

  // The log already holds /ok and /busy. Once it is cleared, one entry means /moved was asked for
  // and nothing after it; a followed redirect would make two.
  fake_.clear_log();
  auto moved = c.perform(get("/moved"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(network::header(moved->headers, "Location"), base() + "/ok");
  EXPECT_EQ(fake_.log().size(), 1u);
}

TEST_F(Network, SendsMethodHeadersBearerAndBodyAsGiven) {
  fake_.reply("POST", "/api/auth/login", Reply::json(401, R"({"code":"INVALID_LOGIN"})"));
  fake_.reply("PUT", "/thing", Reply::status_only(204));
  auto c = make_client();
  network::Request r{.method = "POST",
                     .url = url(base() + "/api/auth/login?x=1"),
                     .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                     .body = R"({"username":"u","password":"p"})",
                     .bearer = "abc_DEF-123"};
  auto res = c.perform(r);
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(res->status, 401);

  // A POST without a body still has to announce its length, which is checked below as
  // Content-Length "0" on log[1].
  auto empty_post = c.perform({.method = "POST", .url = url(base() + "/api/auth/login")});
  ASSERT_TRUE(empty_post.has_value());
  auto put = c.perform({.method = "PUT", .url = url(base() + "/thing"), .body = "x"});
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 204);

  // Each perform() returns before the next one starts, so the log is in call order: 0 is the full
  // POST, 1 the empty POST, 2 the PUT. The size is asserted first because the indexes below depend
  // on it.
  auto log = fake_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/auth/login");
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].body, R"({"username":"u","password":"p"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer abc_DEF-123");
  EXPECT_EQ(log[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a request with a body by itself; an empty value here
  // means the header did not reach the backend.
  EXPECT_EQ(log[0].header("Expect"), "");
  EXPECT_EQ(log[1].header("Content-Length"), "0");
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].body, "x");
}

TEST_F(Network, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  auto c = make_client();
  // One fault per entry: CR LF in a header value, a space in a header name, a bare LF in the
  // bearer, a NUL in the bearer, a space in the method, and a scheme that the URL parser accepts
  // but the client must not. The NUL case passes the length 5 explicitly, since a plain literal
  // would end at the NUL and become the harmless "tok".
  const network::Request bad[] = {
      {.url = url(base() + "/x"), .headers = {{"X-A", "1\r\nX-Injected: 1"}}},
      {.url = url(base() + "/x"), .headers = {{"Bad Name", "1"}}},
      {.url = url(base() + "/x"), .bearer = "tok\nX-Injected: 1"},
      {.url = url(base() + "/x"), .bearer = std::string("tok\0x", 5)},
      {.method = "GE T", .url = url(base() + "/x")},
      {.url = url("ftp://127.0.0.1/x")},
  };
  for (const auto& r : bad) {
    auto res = c.perform(r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, ErrorKind::Build);
  }
  // Build errors have to come before any traffic, so not even a partial request may show up in the
  // log.
  EXPECT_TRUE(fake_.log().empty());
}

TEST_F(Network, BodyCapHoldsWhileStreamingAndOnTheDeclaredLength) {
  // The cap is inclusive: 1000 bytes pass and 1001 fail.
  const std::size_t cap = 1000;
  fake_.reply("GET", "/exact", Reply::json(200, std::string(cap, 'a')));
  fake_.reply("GET", "/over", Reply::json(200, std::string(cap + 1, 'a')));
  Reply declared = Reply::json(200, std::string(10, 'a'));
  declared.declared_length = 40000;  // says 40000, sends 10 and hangs up
  fake_.reply("GET", "/declared", declared);
  Reply chunked_big;
  chunked_big.stall_after_head = true;  // no length at all, body never ends
  fake_.reply("GET", "/endless", chunked_big);
  auto c = make_client({.total_timeout = 3s});

  // Both the cap and the declared-length check are set per request, so one client serves all the
  // cases below.
  auto with_cap = [&](const std::string& path, bool refuse_declared = true) {
    auto r = get(path);
    r.max_body = cap;
    r.refuse_declared_over_max = refuse_declared;
    return c.perform(r);
  };
  auto exact = with_cap("/exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), cap);

  auto over = with_cap("/over");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::TooLarge);
  // The head had arrived before the body went over the cap, so the error still carries its status.
  EXPECT_EQ(over.error().status, 200);

  auto declared_refused = with_cap("/declared");
  ASSERT_FALSE(declared_refused.has_value());
  // The 10 bytes actually sent would fit under the cap. TooLarge can come only from the announced
  // 40000, and it has to win over the Transfer error that the early hang-up would otherwise give.
  EXPECT_EQ(declared_refused.error().kind, ErrorKind::TooLarge);

  // Without the declared-length check the short body is a broken reply.
  auto declared_read = with_cap("/declared", false);
  ASSERT_FALSE(declared_read.has_value());
  // With the check off, 10 bytes stay under the cap and the connection then ends 39990 bytes short
  // of the announced length.
  EXPECT_EQ(declared_read.error().kind, ErrorKind::Transfer);
}

TEST_F(Network, StreamedBodiesGoToTheCallbackAndCallbacksCanStop) {
  std::string big(300000, 'x');
  // A repeating a to z pattern instead of one letter, so that pieces swapped, lost or doubled
  // change the text, unless the shift is a multiple of 26. The size is far above libcurl's usual
  // 16 KiB receive buffer, which is why more than one piece is expected.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  fake_.reply("GET", "/object", Reply::json(200, big));
  auto c = make_client();

  std::string streamed;
  long seen_status = 0;
  int pieces = 0;
  auto r = get("/object");
  // The cap equals the body's size exactly, the largest body that still passes.
  r.max_body = big.size();
  r.on_head = [&](const network::Response& head) {
    seen_status = head.status;
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
    return true;
  };
  auto res = c.perform(r);
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(seen_status, 200);
  // With on_body set the bytes go to the callback alone, and the response's own body stays empty.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed, big);
  EXPECT_GT(pieces, 1);

  // The same request is sent again with only on_head replaced. The reply is 200, so the callback
  // returns false, and that must end the transfer as Stopped, a kind apart from network faults.
  r.on_head = [](const network::Response& head) { return head.status == 206; };
  auto refused = c.perform(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Stopped);
}

TEST_F(Network, BrokenRepliesAreTransferErrors) {
  Reply cut = Reply::json(200, std::string(5000, 'c'));
  cut.cut_after = 100;
  fake_.reply("GET", "/cut", cut);
  Reply short_length = Reply::json(200, "0123456789");
  // Twenty bytes are announced and ten are sent, so the reply ends early although the head was
  // complete. That is why the status is still 200 below.
  short_length.declared_length = 20;
  fake_.reply("GET", "/wrong-length", short_length);
  auto c = make_client();
  for (const char* path : {"/cut", "/wrong-length"}) {
    SCOPED_TRACE(path);
    auto res = c.perform(get(path));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, ErrorKind::Transfer);
    EXPECT_EQ(res.error().status, 200);
  }
}

// Our head ends where libcurl's does, so its status and on_head come before any body;
// a reply that ends inside its head is a failure that still tells its status line.
TEST_F(Network, HeadsEndWhereLibcurlEndsThem) {
  // Indexed in step with kOddRefusals: a new entry there needs its line here. The first text means
  // on_head ran with 403 and the body was "{}"; the second means on_head did not run, yet the
  // error still tells 403.
  const std::string expected[] = {"head 403, reply 403 {}", "no head, Transfer 403"};
  // The request path picks the raw reply: "/1" loses its slash and becomes index 1.
  int raw = fake_.listen_scripted("raw", [](const testing_support::RecordedRequest& r) {
    return testing_support::RawReply{.lead = testing_support::kOddRefusals[std::stoul(r.path.substr(1))].bytes};
  });
  auto c = make_client();
  for (std::size_t i = 0; i < std::size(testing_support::kOddRefusals); ++i) {
    // Stays "no head" unless on_head replaces it. The outcome is appended after perform(), so a
    // single string shows both whether the callback ran and how the request ended.
    std::string seen = "no head";
    network::Request r{.url = url("http://127.0.0.1:" + std::to_string(raw) + "/" + std::to_string(i))};
    r.on_head = [&](const network::Response& head) {
      seen = "head " + std::to_string(head.status);
      return true;
    };
    auto res = c.perform(r);
    seen += res ? ", reply " + std::to_string(res->status) + " " + res->body
                : std::string(", ") + (res.error().kind == ErrorKind::Transfer ? "Transfer " : "other ") +
                      std::to_string(res.error().status);
    EXPECT_EQ(seen, expected[i]) << testing_support::kOddRefusals[i].name;
  }
}

TEST_F(Network, TimeOutsAfterConnectingAreNotConnectionFailures) {
  Reply before;
  // Ten times the client's 500 ms limit, so the time runs out while no status line has arrived and
  // the error's status is 0.
  before.delay = 5s;
  fake_.reply("GET", "/stall-before", before);
  Reply after;
  after.stall_after_head = true;
  fake_.reply("GET", "/stall-after", after);
  auto c = make_client({.total_timeout = 500ms});

  auto res = c.perform(get("/stall-before"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(res.error().status, 0);

  res = c.perform(get("/stall-after"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
  // Here the head came before the stall, so the status is known although the body never finished.
  EXPECT_EQ(res.error().status, 200);
}

TEST_F(Network, ConnectionFailuresAreTheirOwnKind) {
  int silent = fake_.listen_silent("silent");
  int untrusted = fake_.listen_https("untrusted", pki().stranger());
  int trusted = fake_.listen_https("trusted", pki().server());
  fake_.reply("GET", "/x", Reply::json(200, "{}"));
  // The connect limit is shorter than the total one, so the listener that never answers the TLS
  // handshake is ended by the connect limit and reported as Connect, not as Timeout.
  auto c = make_client({.total_timeout = 5s, .connect_timeout = 2s});
  auto https = [](int port, const std::string& host = "127.0.0.1") {
    return network::Request{.url = url("https://" + host + ":" + std::to_string(port) + "/x")};
  };

  // Success comes first to show that the trusted listener works; each failure below then comes
  // from what its case changes.
  auto ok = c.perform(https(trusted));
  ASSERT_TRUE(ok.has_value()) << ok.error().detail;

  const std::pair<const char*, network::Request> cases[] = {
      {"refused", network::Request{.url = url("http://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/x")}},
      {"TLS never answers", https(silent)},
      {"untrusted authority", https(untrusted)},
      {"name not on the certificate", https(trusted, "localhost.localdomain")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto res = c.perform(request);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, ErrorKind::Connect) << res.error().detail;
  }

  // The system's roots do not include the test authority.
  auto system_roots = network::client({.total_timeout = 5s});
  // This client is built without make_client, which would have filled in the test authority. The
  // listener is the one that answered above, so the roots are what differs.
  ASSERT_TRUE(system_roots.has_value());
  auto res = system_roots->perform(https(trusted));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Connect);
}

TEST_F(Network, ProxyComesFromTheEnvironmentUnlessTurnedOff) {
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  fake_.reply("GET", "/x", Reply::json(200, "{}"));
  // Nothing listens on this port, so a Connect error shows the proxy was used and a success shows
  // it was bypassed.
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing_support::closed_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  auto from_env = make_client().perform(get("/x"));
  auto none = make_client({.proxy = network::Proxy::None}).perform(get("/x"));
  ::unsetenv("http_proxy");
  // Asserted only after http_proxy is unset: a failed ASSERT returns at once and would leave the
  // variable set for later tests.
  ASSERT_FALSE(from_env.has_value());
  EXPECT_EQ(from_env.error().kind, ErrorKind::Connect);
  ASSERT_TRUE(none.has_value()) << none.error().detail;
}

TEST_F(Network, HttpsGoesThroughTheProxyTunnelAndOnlyTheReplyHeadIsSeen) {
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  int trusted = fake_.listen_https("trusted", pki().server());
  int proxy = fake_.listen_connect_proxy("proxy", trusted);
  Reply r = Reply::json(200, "{}");
  // Marks the backend's own reply, so its head can be told from the head with which the proxy
  // answers CONNECT.
  r.headers.emplace_back("X-Server", "fake");
  fake_.reply("GET", "/x", r);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy);
  ::setenv("https_proxy", proxy_url.c_str(), 1);
  bool head_seen = false;
  // The name need not resolve on this machine: it travels to the proxy inside CONNECT, and the
  // proxy connects to the trusted listener.
  network::Request request{.url = url("https://api.brantover.test/x"),
                           .on_head = [&](const network::Response& head) {
                             head_seen = head.status == 200 && network::header(head.headers, "X-Server");
                             return true;
                           }};
  auto res = make_client().perform(request);
  ::unsetenv("https_proxy");
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_TRUE(head_seen);
  EXPECT_EQ(network::header(res->headers, "X-Server"), "fake");
  EXPECT_FALSE(network::header(res->headers, "X-Proxy-Agent").has_value());
  auto tunnels = fake_.log_of("proxy");
  ASSERT_EQ(tunnels.size(), 1u);
  // The URL gives no port, so the tunnel is asked for with the https default written out, while
  // the Host header inside the tunnel leaves it off.
  EXPECT_EQ(tunnels[0].path, "api.brantover.test:443");
  auto served = fake_.log_of("trusted");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].header("Host"), "api.brantover.test");
}

TEST_F(Network, IdleConnectionsAreKeptUpToTheLimit) {
  fake_.reply("GET", "/x", Reply::json(200, "{}"));
  auto pooled = make_client();
  ASSERT_TRUE(pooled.perform(get("/x")).has_value());
  ASSERT_TRUE(pooled.perform(get("/x")).has_value());
  auto unpooled = make_client({.max_idle = 0});
  ASSERT_TRUE(unpooled.perform(get("/x")).has_value());
  ASSERT_TRUE(unpooled.perform(get("/x")).has_value());
  auto log = fake_.log();
  ASSERT_EQ(log.size(), 4u);
  // The peer port is the client's end of the connection: the same port means the connection was
  // reused, a different one means a new connection was opened. With max_idle 0 nothing is kept
  // between requests.
  EXPECT_EQ(log[0].peer_port, log[1].peer_port);
  EXPECT_NE(log[2].peer_port, log[3].peer_port);
}

// The descriptor of this process's socket whose local port is `port`, or -1.
int socket_on_local_port(int port) {
  // Each entry is named after a descriptor number. Files, pipes and the directory being read are
  // listed too; getsockname fails on them and they are passed over. The family is checked because
  // sin_port has no meaning for other kinds of socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port)
      return fd;
  }
  return -1;
}

TEST_F(Network, ConnectionsAreClosedOnExec) {
  fake_.reply("GET", "/x", Reply::json(200, "{}"));
  auto pooled = make_client();
  ASSERT_TRUE(pooled.perform(get("/x")).has_value());
  auto log = fake_.log();
  ASSERT_EQ(log.size(), 1u);
  // The pooled connection stays open after the request.
  int fd = socket_on_local_port(log[0].peer_port);
  // The port the backend saw as its peer is the client's local port. The backend's own end has the
  // listener's port locally, so the search cannot pick it by mistake.
  ASSERT_GE(fd, 0);
  // Without this flag a program started by this process would inherit the open connection.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(Network, OneClientServesManyThreads) {
  fake_.route("GET", "/echo/(\\d+)", [](const testing_support::RecordedRequest&, const std::smatch& m) {
    return Reply::json(200, m[1].str());
  });
  // Room for one idle connection per thread.
  auto c = make_client({.keepalive = 30s, .max_idle = 8});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the client is shared by reference, which is what is being tested.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // Each number is used once, since k stays below 10: thread 3 at k = 4 asks for 34. A reply
        // handed to the wrong thread therefore shows up as a mismatch.
        auto res = c.perform(get("/echo/" + std::to_string(i * 10 + k)));
        if (res && res->body == std::to_string(i * 10 + k)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 5 requests. The threads count successes instead of asserting, and the total is
  // read after all of them have joined.
  EXPECT_EQ(good, 40);
}

TEST(Client, BadFixedAddressesAreBuildErrors) {
  // In order: empty, no port, three parts, a part above 255, a name instead of an address, port 0,
  // and a port above 65535. Each must fail when the client is made, before any request exists.
  for (const char* address : {"", "1.2.3.4", "1.2.3:443", "1.2.3.256:443", "host:443", "1.2.3.4:0", "1.2.3.4:70000"}) {
    SCOPED_TRACE(address);
    auto c = network::client({.pins = {{"api.brantover.test", 443, address}}});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, ErrorKind::Build);
  }
}

}  // namespace
