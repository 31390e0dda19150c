// The one retry through the fixed address, in a build whose API host is
// https://api.brantover.test/ with its fixed address on a loopback address and
// FALLBACK_PORT. The caller's client pins the API host to a loopback listener in each
// failure mode; the fixed address is a live fake with the test authority's certificate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "network.hpp"
#include "support/backend/fake_backend.hpp"

namespace {

using namespace std::chrono_literals;
using network::ErrorKind;
using testing_support::FakeBackend;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::TestPki;

const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

network::Request login(const std::string& base = "https://api.brantover.test") {
  return network::Request{.method = "POST",
                          .url = *support::url::parse(base + "/api/auth/login?from=launcher"),
                          .headers = {{"Content-Type", "application/json"},
                                      {"Cache-Control", "no-store"},
                                      {"X-Request-Mark", "7f3a"}},
                          .body = R"({"username":"u","password":"p"})",
                          .bearer = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5"};
}

class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config::api_host, "api.brantover.test");
    std::string_view fixed = config::api_fallback;
    auto colon = fixed.rfind(':');
    ASSERT_NE(colon, std::string_view::npos);
    ASSERT_EQ(fixed.substr(colon + 1), std::to_string(BRANTOVER_FALLBACK_PORT));
    fixed_host_ = std::string(fixed.substr(0, colon));
    ASSERT_TRUE(fixed_host_.starts_with("127.")) << fixed_host_;
    fake_.reply("POST", "/api/auth/login", Reply::json(200, R"({"via":"any"})"));
  }

  void start_fixed_address(const testing_support::Identity& identity) {
    fake_.listen_https("fixed", identity, fixed_host_, BRANTOVER_FALLBACK_PORT);
  }

  std::string fixed_host_;

  // The caller's client: short time-outs, the test authority, and the API host (or the
  // given host and port) reached at `address` in place of its name lookup.
  network::Client caller(std::optional<std::string> address, std::uint16_t port = 443,
                         std::chrono::milliseconds total = 5s) {
    network::ClientOptions o{.total_timeout = total, .connect_timeout = 1s, .roots_pem = pki().ca_pem()};
    if (address) o.pins.push_back({"api.brantover.test", port, *address});
    auto c = network::client(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  FakeBackend fake_;
};

// What a working primary receives, for comparison with what the fixed address gets.
RecordedRequest direct_copy(const TestPki& p) {
  FakeBackend direct;
  direct.reply("POST", "/api/auth/login", Reply::json(200, "{}"));
  int port = direct.listen_https("direct", p.server());
  auto c = network::client({.total_timeout = 5s,
                            .pins = {{"api.brantover.test", 443, loopback(port)}},
                            .roots_pem = p.ca_pem()});
  EXPECT_TRUE(c.has_value());
  auto res = network::send(*c, login());
  EXPECT_TRUE(res.has_value());
  auto log = direct.log();
  EXPECT_EQ(log.size(), 1u);
  return log.empty() ? RecordedRequest{} : log[0];
}

TEST_F(Fallback, ConnectionFailuresOfTheApiHostAreSentOnceMoreThroughTheFixedAddress) {
  start_fixed_address(pki().server());
  fake_.reply("POST", "/api/auth/login", Reply::json(201, R"({"via":"fixed"})"));
  int silent = fake_.listen_silent("silent");
  int untrusted = fake_.listen_https("untrusted", pki().stranger());
  const RecordedRequest expected = direct_copy(pki());

  struct Case {
    const char* name;
    std::optional<std::string> primary;
    bool blocking;
  };
  const Case cases[] = {
      {"connection refused", loopback(testing_support::closed_port()), false},
      {"connection refused, blocking form", loopback(testing_support::closed_port()), true},
      {"TLS never answers (connect time-out)", loopback(silent), false},
      {"certificate of an unknown authority", loopback(untrusted), false},
      {"name lookup fails (.test never resolves)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_log();
    auto client = caller(c.primary);
    auto res = c.blocking ? network::blocking_send(client, login()) : network::send(client, login());
    ASSERT_TRUE(res.has_value()) << res.error().detail;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"via":"fixed"})");
    auto fixed = fake_.log_of("fixed");
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0].method, expected.method);
    EXPECT_EQ(fixed[0].path, expected.path);
    EXPECT_EQ(fixed[0].query, expected.query);
    EXPECT_EQ(fixed[0].body, expected.body);
    EXPECT_EQ(fixed[0].headers, expected.headers);
    EXPECT_EQ(fixed[0].header("Host"), "api.brantover.test");
    EXPECT_EQ(fixed[0].header("Authorization"), "Bearer Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5");
  }
}

TEST_F(Fallback, ProxyFailureIsRetriedWithoutTheProxy) {
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  start_fixed_address(pki().server());
  std::string proxy = "http://" + loopback(testing_support::closed_port());
  ::setenv("https_proxy", proxy.c_str(), 1);
  auto res = network::send(caller(std::nullopt), login());
  ::unsetenv("https_proxy");
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(fake_.log_of("fixed").size(), 1u);
}

TEST_F(Fallback, TheFixedAddressHasItsOwnTimeOut) {
  start_fixed_address(pki().server());
  Reply slow = Reply::json(200, R"({"slow":true})");
  slow.delay = 1500ms;
  fake_.reply("POST", "/api/auth/login", slow);
  // The caller allows 1 s in all; the retry still gets its own 30 s.
  auto res = network::send(caller(loopback(testing_support::closed_port()), 443, 1s), login());
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(res->body, R"({"slow":true})");
}

TEST_F(Fallback, WhenTheRetryFailsItsErrorIsReturned) {
  int untrusted = fake_.listen_https("untrusted", pki().stranger());
  // Nothing listens on the fixed address.
  auto res = network::send(caller(loopback(untrusted)), login());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Connect);
  EXPECT_EQ(res.error().detail.find("certificate"), std::string::npos) << res.error().detail;
  EXPECT_EQ(fake_.log_of("untrusted").size(), 0u);
}

TEST_F(Fallback, TheFixedAddressMustPresentATrustedCertificateForTheApiHost) {
  start_fixed_address(pki().stranger());
  auto res = network::send(caller(loopback(testing_support::closed_port())), login());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Connect);
  EXPECT_TRUE(fake_.log_of("fixed").empty());
}

TEST_F(Fallback, NothingElseIsRetried) {
  start_fixed_address(pki().server());
  int primary = fake_.listen_https("primary", pki().server());
  Reply busy = Reply::json(503, R"({"error":"busy"})");
  Reply stall_before;
  stall_before.delay = 5s;
  Reply stall_after;
  stall_after.stall_after_head = true;
  Reply cut = Reply::json(200, std::string(4000, 'x'));
  cut.cut_after = 10;
  int closed = testing_support::closed_port();

  struct Case {
    const char* name;
    std::string base;
    std::uint16_t pinned_port;
    std::string address;
    std::optional<Reply> reply;
    std::optional<ErrorKind> error;  // none: a response is expected
    long status;
  };
  const Case cases[] = {
      {"503 from the API host", "https://api.brantover.test", 443, loopback(primary), busy, std::nullopt, 503},
      {"302 from the API host", "https://api.brantover.test", 443, loopback(primary),
       Reply::redirect(302, "https://api.brantover.test/elsewhere"), std::nullopt, 302},
      {"stall after connecting, before the head", "https://api.brantover.test", 443, loopback(primary),
       stall_before, ErrorKind::Timeout, 0},
      {"stall after the head", "https://api.brantover.test", 443, loopback(primary), stall_after,
       ErrorKind::Timeout, 0},
      {"body cut short", "https://api.brantover.test", 443, loopback(primary), cut, ErrorKind::Transfer, 0},
      {"explicit port 8443", "https://api.brantover.test:8443", 8443, loopback(closed), std::nullopt,
       ErrorKind::Connect, 0},
      {"http on the API host", "http://api.brantover.test", 80, loopback(closed), std::nullopt, ErrorKind::Connect, 0},
      {"user name in the URL", "https://user@api.brantover.test", 443, loopback(closed), std::nullopt,
       ErrorKind::Connect, 0},
      {"another host", "https://other.brantover.test", 443, loopback(closed), std::nullopt, ErrorKind::Connect, 0},
      {"local development base", "http://127.0.0.1:" + std::to_string(closed), 0, "", std::nullopt,
       ErrorKind::Connect, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_log();
    if (c.reply) fake_.reply("POST", "/api/auth/login", *c.reply);
    // Room for a slow TLS handshake on a loaded machine; the stalls last longer.
    network::ClientOptions o{.total_timeout = 2500ms, .connect_timeout = 2500ms, .roots_pem = pki().ca_pem()};
    if (!c.address.empty()) {
      std::string host = c.base.find("other.") != std::string::npos ? "other.brantover.test" : "api.brantover.test";
      o.pins.push_back({host, c.pinned_port, c.address});
    }
    auto client = network::client(std::move(o));
    ASSERT_TRUE(client.has_value());
    auto res = network::send(*client, login(c.base));
    if (c.error) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().kind, *c.error) << res.error().detail;
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().detail;
      EXPECT_EQ(res->status, c.status);
    }
    EXPECT_TRUE(fake_.log_of("fixed").empty());
  }
}

}  // namespace
