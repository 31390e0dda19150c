// A build with its own authority compiled in (the self-update configuration here, and
// the demo) trusts it in every https client, the backend's as well as the updater's:
// with a demo backend on https, signing in and the profile work as the update check does.
#include <gtest/gtest.h>

#include <filesystem>

#include "device.hpp"
#include "network.hpp"
#include "support/backend/fake_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(BuildRoots, BackendClientsTrustTheCompiledInAuthorityOnly) {
  const fs::path built = BRANTOVER_TEST_PKI_DIR;
  TestPki other;
  struct Case {
    const char* name;
    Identity identity;
    bool trusted;
  } cases[] = {
      {"the build's authority", load_identity(built / "server.pem", built / "server.key"), true},
      {"another authority", other.server(), false},
  };
  for (const auto& c : cases) {
    FakeBackend fake;
    const int port = fake.listen_https("api", c.identity);
    fake.reply("GET", "/api/launcher/news", Reply::json(200, "[]"));
    const auto base = support::url::parse("https://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(base);

    auto wired = device::wire(*base, "/api/launcher/news", device::Method::GET, std::nullopt, std::nullopt);
    EXPECT_EQ(wired.has_value(), c.trusted) << c.name << ": " << (wired ? "" : wired.error());
    if (!c.trusted && !wired) {
      EXPECT_EQ(wired.error(), device::kBackendUnavailable) << c.name;
    }

    // A client made with no roots of its own, as the skin download and the game-session
    // calls make theirs.
    auto client = network::client({.total_timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(client);
    auto plain = client->perform(network::Request{.url = *support::url::join(*base, "/api/launcher/news")});
    EXPECT_EQ(plain.has_value(), c.trusted) << c.name;
  }
}

}  // namespace
