// open_community through build/brantover-commands with a fake xdg-open first on PATH.
#include <gtest/gtest.h>

#include "support/driver.hpp"
#include "support/fake_opener.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace json = support::json;
using testing_support::TempDir;

// Each open() starts a separate driver run carrying one open_community command, while home_ and
// opener_ last for the whole test, so the opener's record grows from run to run. Tests call
// install_opener() before open() to choose the fake's exit code.
class Community : public ::testing::Test {
 protected:
  void install_opener(int exit_code) { opener_.exit_with(exit_code); }
  testing_support::DriverRun open(const std::string& kind) {
    testing_support::DriverOptions o;
    o.home = home_.path();
    o.env["PATH"] = opener_.path();
    return testing_support::run_driver({json::Value{{"cmd", "open_community"}, {"args", {{"kind", kind}}}}}, o);
  }
  std::string recorded() const { return opener_.recorded(); }

  TempDir home_;
  testing_support::FakeOpener opener_;
};

TEST_F(Community, KnownKindsHandTheirLinkToTheOpener) {
  install_opener(0);
  auto telegram = open("telegram");
  EXPECT_EQ(json::dump(telegram.answers().at(0)), R"({"ok":null})");
  ASSERT_EQ(telegram.events("open-url").size(), 1u);
  EXPECT_EQ(telegram.events("open-url")[0]["payload"], "https://t.me/brantover_test_bot");
  auto discord = open("discord");
  EXPECT_EQ(json::dump(discord.answers().at(0)), R"({"ok":null})");
  // The record spans both runs, two lines for each, with Discord's pair after Telegram's.
  EXPECT_EQ(recorded(), "1\nhttps://t.me/brantover_test_bot\n1\nhttps://discord.gg/brantover-test\n");
}

TEST_F(Community, OtherKindsAreUnknown) {
  install_opener(0);
  // Kinds are compared exactly: capitals, a trailing space and an empty string are refused just
  // like the unrelated vk.
  for (const char* kind : {"Telegram", "DISCORD", "telegram ", "", "vk"}) {
    SCOPED_TRACE(kind);
    auto run = open(kind);
    EXPECT_EQ(json::dump(run.answers().at(0)), R"({"err":"Неизвестная ссылка сообщества"})");
    EXPECT_TRUE(run.events("open-url").empty());
  }
  // An empty record shows that the refusal came before the opener was started.
  EXPECT_EQ(recorded(), "");
}

TEST_F(Community, AFailingOrMissingOpenerMeansNoBrowser) {
  install_opener(4);
  auto failing = open("discord");
  EXPECT_EQ(json::dump(failing.answers().at(0)), R"({"err":"Не удалось открыть браузер"})");
  // The opener did run and received the link; its exit code 4 alone turns the answer into an
  // error.
  EXPECT_EQ(recorded(), "1\nhttps://discord.gg/brantover-test\n");

  opener_.remove();
  auto missing = open("telegram");
  EXPECT_EQ(json::dump(missing.answers().at(0)), R"({"err":"Не удалось открыть браузер"})");
}

}  // namespace
