// The single-instance guard on a real Unix socket: a later start hands over, a stale
// socket of a dead launcher is taken over, and the folder it lives in must be private.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "shell/core/instance.hpp"
#include "support/temp_dir.hpp"

namespace {
using shell::instance::Guard;
using shell::instance::Request;
using shell::instance::Role;
namespace fs = std::filesystem;

// Collects the requests a primary guard receives and lets the test thread wait for them. The
// callback captures `this`, so the Inbox has to outlive the guard that holds it; the tests declare
// it before the guard.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> requests;

  shell::instance::Callback callback() {
    return [this](Request r) {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
      cv.notify_all();
    };
  }
  // The predicate checks the count under the lock first, so a request that arrived before the call
  // is not missed. Returns false if fewer than `n` came within ten seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= n; });
  }
};

// A socket file with nobody listening, as a killed launcher leaves it.
void leave_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind() creates the socket file and close() does not remove it, which leaves the stale file
  // without a listen().
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(InstanceGuard, LaterStartHandsOverItsArguments) {
  testing_support::TempDir dir;
  const fs::path socket = dir / "app.instance";
  Inbox inbox;
  auto first = Guard::acquire(socket, {{"brantover-launcher"}, "/"}, inbox.callback());
  ASSERT_EQ(first->role(), Role::Primary);

  auto second = Guard::acquire(socket, {{"brantover-launcher", "--x", "ä b"}, "/home/someone"}, {});
  EXPECT_EQ(second->role(), Role::Secondary);
  // Delivery runs through the callback, so wait before indexing; ASSERT stops the test while
  // `requests[0]` would be out of range.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.requests[0].args, (std::vector<std::string>{"brantover-launcher", "--x", "ä b"}));
  EXPECT_EQ(inbox.requests[0].cwd, "/home/someone");

  // A start with no arguments and an empty folder still counts as a request and is delivered.
  EXPECT_EQ(Guard::acquire(socket, {{}, ""}, {})->role(), Role::Secondary);
  ASSERT_TRUE(inbox.wait_for(2));

  // When the first launcher ends, the next start becomes the instance.
  first.reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(Guard::acquire(socket, {{}, ""}, {})->role(), Role::Primary);
}

TEST(InstanceGuard, StaleSocketIsTakenOver) {
  testing_support::TempDir dir;
  const fs::path socket = dir / "app.instance";
  leave_stale_socket(socket);
  ASSERT_TRUE(fs::is_socket(socket));
  Inbox inbox;
  auto guard = Guard::acquire(socket, {{}, ""}, inbox.callback());
  ASSERT_EQ(guard->role(), Role::Primary);
  EXPECT_EQ(Guard::acquire(socket, {{"again"}, "/"}, {})->role(), Role::Secondary);
  EXPECT_TRUE(inbox.wait_for(1));
}

// Whether some process waits for the flock on `file` (a "->" line of /proc/locks).
bool lock_waited_for(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // /proc/locks names a file as major:minor:inode followed by a space. The colon and the space
  // make the number match whole: inode 12 gives ":12 ", which fits neither 112 nor 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST(InstanceGuard, AStartBetweenBindAndListenWaitsAndHandsOver) {
  testing_support::TempDir dir;
  const fs::path socket = dir / "app.instance";
  // Stand in for a first start that has bound its socket but not yet listened.
  int lock = ::open(shell::instance::lock_path(socket).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // flock belongs to the open file description, so this lock blocks another open of the same file
  // even within this process.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Runs on its own thread because acquire blocks, first on the lock and then until the test
  // answers the request.
  auto second = std::async(std::launch::async, [&] { return Guard::acquire(socket, {{"later"}, "/"}, {})->role(); });
  bool waiting = false;
  // Polls up to 1000 times, 5 ms apart, so about five seconds; the loop ends as soon as the waiter
  // shows up.
  for (int i = 0; i < 1000 && !(waiting = lock_waited_for(shell::instance::lock_path(socket))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting) << "the later start did not wait for the lock";
  // Nobody listens yet, which looks just like a stale socket; the waiting start must not have
  // removed it.
  EXPECT_TRUE(fs::is_socket(socket));

  // The first start listens and lets go; the later one must hand over to it.
  ASSERT_EQ(::listen(first, 4), 0);
  ::close(lock);
  int client = ::accept4(first, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(client, 0);
  std::string request;
  char buf[256];
  // Ends when recv returns 0, so the later start has to close its sending side after the request
  // and still read the reply.
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) request.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(request.find("later"), std::string::npos);
  ASSERT_EQ(::send(client, "ok\n", 3, MSG_NOSIGNAL), 3);
  ::close(client);
  EXPECT_EQ(second.get(), Role::Secondary);
  ::close(first);
}

TEST(InstanceGuard, ChannelThatIsNoSocketRunsWithoutListening) {
  testing_support::TempDir dir;
  const fs::path socket = dir / "app.instance";
  testing_support::write_file(socket, "not a socket");
  EXPECT_EQ(Guard::acquire(socket, {{}, ""}, {})->role(), Role::Standalone);
  EXPECT_TRUE(fs::is_regular_file(socket));  // left alone
  // 200 characters do not fit into `sun_path` (108 bytes on Linux), so there is no address to bind
  // or connect to.
  EXPECT_EQ(Guard::acquire(dir / std::string(200, 'x'), {{}, ""}, {})->role(), Role::Standalone);
}

class SocketPath : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // The optional keeps an unset variable apart from an empty one, so TearDown can restore either
    // state.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    id_ = "net.brantover.launcher.test-" + std::to_string(::getpid());
    fallback_ = fs::path("/tmp") / (id_ + "-" + std::to_string(::getuid()));
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(fallback_, ec);
  }
  std::optional<std::string> saved_;
  std::string id_;
  fs::path fallback_;
};

TEST_F(SocketPath, RuntimeFolderOrPrivateFallback) {
  testing_support::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(shell::instance::socket_path(id_), runtime / (id_ + ".instance"));

  // The first round creates the fallback folder; the next two find it in place and must accept it
  // again.
  for (const char* unusable : {"", "relative/dir", "/nonexistent-brantover-dir"}) {
    ::setenv("XDG_RUNTIME_DIR", unusable, 1);
    auto path = shell::instance::socket_path(id_);
    ASSERT_TRUE(path) << unusable;
    EXPECT_EQ(*path, fallback_ / (id_ + ".instance"));
    struct stat st{};
    ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // A fallback folder others can write to, or a link, is refused.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::chmod(fallback_.c_str(), 0777);
  EXPECT_FALSE(shell::instance::socket_path(id_));
  fs::remove_all(fallback_);
  fs::create_directory_symlink(runtime.path(), fallback_);
  // The link leads to a private folder of the same user and is still refused, so the link itself
  // is what counts.
  EXPECT_FALSE(shell::instance::socket_path(id_));
  fs::remove(fallback_);
}

}  // namespace
