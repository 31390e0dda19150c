// Backend base address, the production endpoint test and the URL parts they rest on.
#include <gtest/gtest.h>

#include "account.hpp"
#include "build_settings.hpp"
#include "network.hpp"
#include "support/url.hpp"

namespace {

struct BaseCase {
  const char* text;
  const char* accepted;  // canonical text, or nullptr when refused
};

TEST(BaseUrl, AcceptsOnlyBareHttpsOrLocalHttp) {
  const BaseCase cases[] = {
      {"https://api.brantover.test/", "https://api.brantover.test/"},
      {"https://api.brantover.test", "https://api.brantover.test/"},
      {"HTTPS://API.Brantover.TEST", "https://api.brantover.test/"},
      {"https://api.brantover.test:443/", "https://api.brantover.test/"},
      {"https://api.brantover.test/api", nullptr},
      {"https://api.brantover.test/api/", nullptr},
      {"https://api.brantover.test//", nullptr},
      {"https://user@api.brantover.test/", nullptr},
      {"https://:secret@api.brantover.test/", nullptr},
      {"https://user:secret@api.brantover.test/", nullptr},
      {"https://api.brantover.test/?", nullptr},
      {"https://api.brantover.test/?a=1", nullptr},
      {"https://api.brantover.test/#", nullptr},
      {"https://api.brantover.test/#top", nullptr},
      {"http://api.brantover.test/", nullptr},
      {"http://localhost/", "http://localhost/"},
      {"http://127.0.0.1:47613/", "http://127.0.0.1:47613/"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"http://127.0.0.2/", nullptr},
      {"http://localhost.example/", nullptr},
      {"https://localhost:8443/", "https://localhost:8443/"},
      {"ftp://localhost/", nullptr},
      {"api.brantover.test", nullptr},
      {"", nullptr},
      {"https://", nullptr},
      {"https://api brantover.test/", nullptr},
      {"https://api.brantover.test:99999/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = account::base_url(c.text);
    if (c.accepted) {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->text(), c.accepted);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error(), "Invalid Backend endpoint");
    }
  }
}

TEST(BaseUrl, ConfiguredTestBaseIsAccepted) {
  auto url = account::base_url(config::api_base);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->text(), config::api_base);
}

TEST(Production, OnlyHttpsApiHostOnPort443WithoutCredentials) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.brantover.test/", true},
      {"https://api.brantover.test:443/api/auth/login?x=1", true},
      {"https://API.BRANTOVER.TEST/releases/objects/ab", true},
      {"https://api.brantover.test:8443/", false},
      {"http://api.brantover.test/", false},
      {"http://api.brantover.test:443/", false},
      {"https://user@api.brantover.test/", false},
      {"https://:pw@api.brantover.test/", false},
      {"https://api.brantover.test.evil/", false},
      {"https://other.brantover.test/", false},
      {"https://127.0.0.1/", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto url = support::url::parse(text);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(network::production(*url), expected);
  }
}

TEST(Url, PartsAndCanonicalText) {
  auto u = support::url::parse("https://u:p@Host.Example:8443/a/./b/../c d?q=\"1\"#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "p");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/c%20d");
  EXPECT_EQ(u->query, "q=%221%22");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->text(), "https://u:p@host.example:8443/a/c%20d?q=%221%22#frag");
  auto again = support::url::parse(u->text());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *u);

  EXPECT_FALSE(support::url::parse("https://host/\r\nx").has_value());
  EXPECT_FALSE(support::url::parse("https://ho%73t/").has_value());
  EXPECT_FALSE(support::url::parse("/relative").has_value());
}

TEST(Url, TextReadsBackAsTheSameUrl) {
  for (const char* text : {"x:////h/p", "x://", "x:///p", "x:/p", "x:p", "x://h//p", "x:////", "x:///./..//h",
                           "http://a/b//c", "https://a//b", "file:///x", "file:////h/p", "mailto:a@b", "x://@h/p",
                           "http://a/%2e%2E/b?x#y", "x:/.//p"}) {
    auto u = support::url::parse(text);
    if (!u) continue;  // only what parse accepts must read back
    auto again = support::url::parse(u->text());
    ASSERT_TRUE(again) << text << " -> " << u->text();
    EXPECT_EQ(*again, *u) << text << " -> " << u->text();
    EXPECT_EQ(again->text(), u->text()) << text;
  }
  EXPECT_EQ(support::url::parse("x:////h/p")->host, "");
}

TEST(Url, FileUrlsKeepEverySlashOfTheirPath) {
  struct Case {
    const char* text;
    const char* host;
    const char* path;
    const char* canonical;
  } cases[] = {
      {"file:///etc/passwd", "", "/etc/passwd", "file:///etc/passwd"},
      {"file://h/x", "h", "/x", "file://h/x"},
      {"file://LocalHost/x", "", "/x", "file:///x"},
      {"file:/x", "", "/x", "file:///x"},
      {"file:x/../y?q#f", "", "/y", "file:///y?q#f"},
      {"file:", "", "/", "file:///"},
      {"file:////h/p", "", "//h/p", "file:////h/p"},
      {"file:\\\\h\\p", "h", "/p", "file://h/p"},
      {"file://[::1]/p", "[::1]", "/p", "file://[::1]/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = support::url::parse(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->text(), c.canonical);
    EXPECT_EQ(support::url::parse(u->text()), u);
  }
  // No credentials and no port: what would read back as another URL is refused.
  for (const char* text : {"file://@/d", "file://u@h/x", "file://u:p@h/x", "file://h:1/x", "file://h:/x"})
    EXPECT_FALSE(support::url::parse(text)) << text;
}

TEST(Url, JoinResolvesReferencesAgainstTheBase) {
  auto base = support::url::parse("https://api.brantover.test/");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"/api/launcher/news", "https://api.brantover.test/api/launcher/news"},
      {"api/game-sessions", "https://api.brantover.test/api/game-sessions"},
      {"/a/../b?x=1#f", "https://api.brantover.test/b?x=1#f"},
      {"/api/auth/devices/{id}", "https://api.brantover.test/api/auth/devices/%7Bid%7D"},
      {"//other.test/x", "https://other.test/x"},
      {"http://localhost:1/y", "http://localhost:1/y"},
  };
  for (const auto& [ref, expected] : cases) {
    SCOPED_TRACE(ref);
    auto joined = support::url::join(*base, ref);
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(joined->text(), expected);
  }
  auto nested = support::url::parse("https://h.test/a/b");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(support::url::join(*nested, "c")->text(), "https://h.test/a/c");
}

TEST(Url, QueryPairsAreReadAsAFormDecodesThem) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* query;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"start=abc", {{"start", "abc"}}},
      {"&start=a&&", {{"start", "a"}}},
      {"a=1&b", {{"a", "1"}, {"b", ""}}},
      {"k=a+b%20c%2B", {{"k", "a b c+"}}},
      {"%73tart=x=y", {{"start", "x=y"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(support::url::query_pairs(c.query), c.pairs) << c.query;
}

}  // namespace
