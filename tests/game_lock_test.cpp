// The instance lock and the lock keeper, with real processes: the keeper is the launcher
// or the command driver started with the switch, holding a locked game.lock on its
// standard input while a stand-in game (sleep) runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game_lock.hpp"
#include "helper_modes.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using testing_support::TempDir;

pid_t start(const std::vector<std::string>& argv, int stdin_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << argv[0];
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills and reaps the stand-in game however the test ends.
struct Game {
  pid_t pid;
  ~Game() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) wait_exit(pid);
  }
};

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// True once `pid` sits in its wait for the game (poll or ppoll); false when it ended first.
bool waiting_in_poll(pid_t pid) {
  for (;;) {
    if (!alive(pid)) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    if (number == "7" || number == "271") return true;
    std::this_thread::yield();
  }
}

bool lock_is_free(const std::filesystem::path& root) { return game::instance_lock(root).has_value(); }

TEST(InstanceLock, OneHolderAtATimeEvenInOneProcess) {
  TempDir root;
  auto first = game::instance_lock(root.path());
  ASSERT_TRUE(first.has_value());
  auto second = game::instance_lock(root.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().busy());

  // The descriptor does not pass into programs the launcher starts.
  EXPECT_NE(fcntl(first->fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat st{};
  ASSERT_EQ(stat((root.path() / "game.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());

  *first = support::Fd(-1);  // closed
  EXPECT_TRUE(lock_is_free(root.path()));
}

TEST(InstanceLock, AFileThatCannotBeCreatedFailsRatherThanBusy) {
  TempDir dir;
  testing_support::write_file(dir / "root", "a file where the data root should be");
  auto lock = game::instance_lock(dir / "root");
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().busy());
  EXPECT_EQ(lock.error().error, ENOTDIR);
}

TEST(InstanceLock, ARootThatIsALinkIsRefusedAndNothingIsMadeWhereItPoints) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "root");
  auto lock = game::instance_lock(dir / "root");
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().busy());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
}

TEST(LockKeeper, OwnerSwitchValues) {
  struct Case {
    const char* text;
    pid_t pid;
  } cases[] = {{"", 0},          {"0", 0},          {"-5", 0},         {"+123", 123},
               {"123", 123},     {"2147483647", 2147483647},             {"2147483648", 0},
               {"4294967296", 0}, {"abc", 0},       {"12a", 0},        {"++1", 0},
               {" 1", 0},        {"+", 0}};
  for (const auto& c : cases) EXPECT_EQ(game_lock::owner(c.text), c.pid) << c.text;
  EXPECT_FALSE(game_lock::helper(std::vector<std::string>{"--other", "--brantover-game-lock"}));
}

// Both executables that can start a game serve as its keeper.
class Keeper : public ::testing::TestWithParam<const char*> {
 protected:
  std::string program() const {
    return GetParam() == std::string_view("launcher") ? std::string(BRANTOVER_LAUNCHER)
                                                      : std::string(BRANTOVER_BUILD_DIR) + "/" + GetParam();
  }
};

TEST_P(Keeper, HoldsTheLockUntilTheGameEndsThenExitsZero) {
  TempDir root;
  Game game{start({"sleep", "600"})};
  pid_t keeper;
  {
    auto lock = game::instance_lock(root.path());
    ASSERT_TRUE(lock.has_value());
    keeper = start({program(), std::string(game_lock::kOwnerSwitch) + std::to_string(game.pid)}, lock->fd);
  }  // the starter's descriptor is closed: only the keeper's duplicate holds the lock

  ASSERT_TRUE(waiting_in_poll(keeper));
  auto busy = game::instance_lock(root.path());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().busy());

  kill(game.pid, SIGKILL);
  wait_exit(std::exchange(game.pid, -1));
  EXPECT_EQ(wait_exit(keeper), 0);
  EXPECT_TRUE(lock_is_free(root.path()));
}

TEST_P(Keeper, EndsAtOnceForAGoneOrInvalidProcess) {
  pid_t gone = start({"true"});
  wait_exit(gone);
  for (std::string value : {std::string(), std::string("0"), std::string("-5"), std::string("x"),
                            std::to_string(gone)}) {
    pid_t keeper = start({program(), std::string(game_lock::kOwnerSwitch) + value});
    EXPECT_EQ(wait_exit(keeper), 0) << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Executables, Keeper, ::testing::Values("launcher", "brantover-commands"));

// Children of this process that have not been reaped yet, zombies included.
bool has_children() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    if (in >> pid) return true;
  }
  return false;
}

// retain starts this very test program, whose main tries the helper switches first.
TEST(Retain, TheKeeperOutlivesTheLaunchersDescriptorAndIsReaped) {
  TempDir root;
  Game game{start({"sleep", "600"})};
  {
    auto lock = game::instance_lock(root.path());
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(game_lock::retain(lock->fd, static_cast<std::uint32_t>(game.pid)));
  }
  auto busy = game::instance_lock(root.path());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().busy());

  kill(game.pid, SIGKILL);
  wait_exit(std::exchange(game.pid, -1));
  while (!lock_is_free(root.path())) std::this_thread::yield();
  while (has_children()) std::this_thread::yield();
}

// The argv of process `pid`.
std::vector<std::string> arguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

// Run only inside a copy of this program (below): it replaces its own file on disk, as a
// package upgrade or a self-update does, and then hands a lock to a keeper.
TEST(Retain, DISABLED_FromAProgramWhoseFileWasReplaced) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::filesystem::remove(self);
  testing_support::write_file(self, "#!/bin/sh\nexit 7\n");
  std::filesystem::permissions(self, std::filesystem::perms::owner_all);

  TempDir root;
  Game game{start({"sleep", "600"})};
  {
    auto lock = game::instance_lock(root.path());
    ASSERT_TRUE(lock.has_value());
    auto retained = game_lock::retain(lock->fd, static_cast<std::uint32_t>(game.pid));
    ASSERT_TRUE(retained) << retained.error();
  }
  auto busy = game::instance_lock(root.path());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().busy());

  // The keeper is named as the launcher was started, and waits for the game.
  pid_t keeper = -1;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;)
      if (pid != game.pid) keeper = pid;
  }
  ASSERT_GT(keeper, 0);
  // The spawn returns once the keeper's exec has begun; its arguments show in /proc only
  // when the kernel has finished loading it.
  testing_support::eventually([&] { return !arguments(keeper).empty(); });
  EXPECT_EQ(arguments(keeper),
            (std::vector<std::string>{self, std::string(game_lock::kOwnerSwitch) + std::to_string(game.pid)}));

  kill(game.pid, SIGKILL);
  wait_exit(std::exchange(game.pid, -1));
  while (!lock_is_free(root.path())) std::this_thread::yield();
}

TEST(Retain, TheKeeperStartsAfterTheLaunchersFileIsReplaced) {
  TempDir dir;
  const auto copy = dir / "launcher";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto run = support::process::run(copy.string(),
                                   {"--gtest_also_run_disabled_tests",
                                    "--gtest_filter=Retain.DISABLED_FromAProgramWhoseFileWasReplaced"},
                                   env);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 0) << run->out;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test."), std::string::npos) << run->out;
}

TEST(Retain, ABadDescriptorStartsNoKeeper) {
  EXPECT_EQ(game_lock::retain(-1, 1).error(), game_lock::kCannotDuplicate);
}

}  // namespace

int main(int argc, char** argv) {
  if (lib::helper_mode(std::vector<std::string>(argv + 1, argv + argc))) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
