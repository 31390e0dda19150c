// The launcher executable's helper switches.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "build_settings.hpp"
#include "support/json.hpp"

namespace {
namespace json = support::json;

// Runs the built launcher through the shell with its helper switches and checks the exit code and
// standard output, which launch gathers into one value. The first test starts nothing and only
// compares the executable's name with the build settings.
struct Output {
  std::string text;
  int code;
};

// The arguments go to the shell as they are, so spaces separate them. Standard error is thrown
// away and cannot mix into the text.
Output launch(const std::string& args) {
  std::string cmd = std::string(BRANTOVER_LAUNCHER) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  Output out{"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int status = ::pclose(p);
  // A run that did not exit normally keeps -1, which no expected code equals.
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The self-update installs the bundle's executable under this name and the installed
// launcher refuses to update from any other, so the build must produce exactly it.
TEST(Executable, BuiltUnderTheNameTheBundleCheckExpects) {
  EXPECT_EQ(std::filesystem::path(BRANTOVER_LAUNCHER).filename().string(), config::executable_name);
  EXPECT_EQ(config::executable_name, "tindervalley-launcher");
}

TEST(BuildInfo, OneCompactLineWithFourKeysInOrder) {
  // The build info wins over the other helper switches, whether it comes before or after them.
  for (const char* args : {"--brantover-build-info", "--brantover-build-info --brantover-game-lock-owner=1",
                           "--brantover-game-lock-owner=1 --brantover-build-info",
                           "--brantover-self-update-helper --brantover-build-info"}) {
    auto out = launch(args);
    EXPECT_EQ(out.code, 0) << args;
    ASSERT_FALSE(out.text.empty()) << args;
    EXPECT_EQ(out.text.back(), '\n');
    EXPECT_EQ(out.text.find('\n'), out.text.size() - 1) << "exactly one line";
    auto v = json::parse(out.text);
    ASSERT_TRUE(v) << out.text;
    // Writing the parsed value again must give the same text, which rules out extra white space.
    EXPECT_EQ(json::dump(*v) + "\n", out.text) << "compact";
    std::vector<std::string> keys;
    for (auto& [k, val] : v->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "buildId", "api", "gameTls"}));
    EXPECT_EQ((*v)["version"], "0.1.17");
    std::string api = (*v)["api"];
    EXPECT_FALSE(api.ends_with("/")) << api;
    EXPECT_TRUE(std::string((*v)["gameTls"]).ends_with(":25565"));
  }
}

TEST(HelperSwitches, LockKeeperEndsWithoutStartingTheLauncher) {
  // An owner switch with no value still counts as the helper mode and ends quietly.
  auto out = launch("--brantover-game-lock-owner=");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.text, "");
}

}  // namespace
