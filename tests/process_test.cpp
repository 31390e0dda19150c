// The child-process layer against real children (the fake Java and /bin/sh): what a
// child inherits, its environment and folder, how its end is described, and the
// bounded capture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace process = support::process;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

const std::string kFakeJava = std::string(BRANTOVER_BUILD_DIR) + "/fake-java";

// Reads until end of file, which a pipe reports only once its last write end is closed. A caller
// therefore waits here until the child has closed its output. A read error ends the loop as well
// and returns what came so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The fake Java with a plan and an empty argument file in `dir`.
process::Options fake_game(const TempDir& dir, const std::string& steps) {
  // The paths are pasted into the JSON unescaped, so the folder's name must hold no quote or
  // backslash.
  write_file(dir / "plan.json", "{\"record\":\"" + (dir / "record.json").string() + "\",\"steps\":" + steps + "}");
  write_file(dir / "args", "");
  ::setenv("BRANTOVER_FAKE_JAVA_PLAN", (dir / "plan.json").c_str(), 1);
  // The plan's path travels through this process's own environment, so a child must be started
  // before another fake_game call points the variable elsewhere.
  process::Options o;
  o.program = kFakeJava;
  o.args = {"@" + (dir / "args").string()};
  return o;
}

TEST(Process, ChildHoldsOnlyItsThreeStandardDescriptors) {
  TempDir dir;
  // Descriptors the launcher leaves open without close-on-exec, as libraries do.
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // A descriptor below 3 would be one of the standard three, and the check on the child could not
  // tell it from a leak.
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  auto o = fake_game(dir, R"([{"fds":true}])");
  // Both ways of supplying standard input are tried, since each sets up descriptor 0 differently.
  for (auto kind : {process::Stream::Kind::Pipe, process::Stream::Kind::Inherit}) {
    o.in = process::Stream{kind, -1};
    o.out = process::Stream::pipe();
    auto child = process::start(o);
    ASSERT_TRUE(child) << child.error();
    // A leaked descriptor would show up as a further number in this list. The pipe is drained
    // before the wait, so the child cannot be stuck writing while the parent waits for its end.
    EXPECT_EQ(read_all(child->out.fd), "[0,1,2]\n");
    EXPECT_TRUE(child->wait()->success());
  }
  ::close(file);
  ::close(sock);
}

TEST(Process, EnvironmentLosesTheNamedVariablesAndKeepsTheRest) {
  TempDir dir;
  ::setenv("JAVA_TOOL_OPTIONS", "-javaagent:x.jar", 1);
  ::setenv("JAVA_TOOL_OPTIONS_KEEP", "kept", 1);
  ::setenv("CLASSPATH", "/tmp", 1);
  auto o = fake_game(dir, "[]");
  // Names must match whole: removing JAVA_TOOL_OPTIONS may not take JAVA_TOOL_OPTIONS_KEEP with
  // it, although one is a prefix of the other.
  o.unset_env = {"JAVA_TOOL_OPTIONS", "CLASSPATH"};
  o.cwd = dir.path();
  auto child = process::start(o);
  ASSERT_TRUE(child) << child.error();
  // The child writes its record while it runs, so the file is read only after a successful exit.
  ASSERT_TRUE(child->wait()->success());
  auto record = support::json::parse(read_file(dir / "record.json")).value();
  std::vector<std::string> env = record["env"].get<std::vector<std::string>>();
  auto has = [&](const std::string& prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // The equals sign ends the name; without it the _KEEP variable would match too.
  EXPECT_FALSE(has("JAVA_TOOL_OPTIONS="));
  EXPECT_FALSE(has("CLASSPATH="));
  EXPECT_TRUE(has("JAVA_TOOL_OPTIONS_KEEP=kept"));
  EXPECT_TRUE(has("BRANTOVER_FAKE_JAVA_PLAN="));
  EXPECT_EQ(record["cwd"], dir.path().string());
  ::unsetenv("JAVA_TOOL_OPTIONS");
  ::unsetenv("JAVA_TOOL_OPTIONS_KEEP");
  ::unsetenv("CLASSPATH");
}

TEST(Process, EndsAreDescribedAsTheGameStatusShowsThem) {
  struct Case {
    const char* script;
    const char* text;
    bool success;
  };
  // In the kill rows $$ is the shell's own process id, so the shell itself dies of the signal and
  // the wait sees a signal, not an exit code. 255 is the largest code an exit status can carry.
  const Case cases[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 1", "exit status: 1", false},
      {"exit 255", "exit status: 255", false},
      {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    process::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", c.script};
    auto child = process::start(o);
    ASSERT_TRUE(child) << child.error();
    auto exit = child->wait();
    // A non-zero code or a signal is still a successful wait; an error here would mean that the
    // end could not be learned.
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(process::describe(*exit), c.text) << c.script;
    EXPECT_EQ(exit->success(), c.success) << c.script;
  }
}

TEST(Process, CaptureCollectsBothOutputsAndStopsAChildAtItsLimit) {
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo out; echo err >&2; exit 3"};
  auto run = process::capture(o, 10s);
  ASSERT_TRUE(run) << run.error();
  // The exit is filled in only when the child ended by itself within the limit.
  ASSERT_TRUE(run->exit);
  EXPECT_EQ(process::describe(*run->exit), "exit status: 3");
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");

  // Output past the cap is read and dropped, so a chatty child cannot block on its pipe.
  o.args = {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"};
  // 300000 bytes on each stream is more than a pipe usually buffers, so the child can finish only
  // if both pipes keep being emptied. The cap of 1000 applies to each stream separately.
  run = process::capture(o, 10s, 1000);
  ASSERT_TRUE(run && run->exit);
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_EQ(run->err.size(), 1000u);

  // A child that never ends is killed at the limit and reaped.
  o.args = {"-c", "exec sleep 600"};
  // With exec the shell becomes sleep, so the kill hits the process that holds the pipes and no
  // grandchild keeps them open.
  run = process::capture(o, 200ms);
  ASSERT_TRUE(run) << run.error();
  // Running into the limit is not an error of capture: the result is there, with its exit left
  // empty.
  EXPECT_FALSE(run->exit);
}

TEST(Process, AProgramThatCannotStartIsAnErrorAndLeavesNothingRunning) {
  TempDir dir;
  process::Options o;
  o.program = (dir / "missing").string();
  // The failure has to come out of start() itself, not out of a later wait, so the caller gets no
  // child to look after.
  EXPECT_FALSE(process::start(o));
  o.program = "/bin/true";
  o.cwd = dir / "no-such-folder";
  EXPECT_FALSE(process::start(o));
}

}  // namespace
