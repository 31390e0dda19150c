// The atomic state-file writer on a real folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update/atomic.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(AtomicBytes, CreatesThenReplacesThroughTheNextSibling) {
  TempDir dir;
  fs::path target = dir / "journal.json";
  ASSERT_TRUE(update::atomic_bytes(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(update::atomic_bytes(target, "second, longer"));
  EXPECT_EQ(read_file(target), "second, longer");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a rename, not rewritten
  EXPECT_FALSE(fs::exists(dir / "journal.next"));
  EXPECT_EQ((after.st_mode & 0777), (0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }()));
}

TEST(AtomicBytes, TemporaryNames) {
  TempDir dir;
  for (const char* name : {"receipt.json", "asset-index-v1.json", "plain"}) {
    ASSERT_TRUE(update::atomic_bytes(dir / name, "x"));
  }
  // A leftover regular temporary is truncated and reused.
  write_file(dir / "receipt.next", "a much longer leftover from an earlier failure");
  ASSERT_TRUE(update::atomic_bytes(dir / "receipt.json", "new"));
  EXPECT_EQ(read_file(dir / "receipt.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "receipt.next"));
}

TEST(AtomicBytes, UnsafeTemporaryRefusedAndLinkTargetUntouched) {
  TempDir dir;
  fs::path target = dir / "journal.json";
  write_file(target, "old");
  write_file(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", dir / "journal.next");
  EXPECT_EQ(update::atomic_bytes(target, "new").error(), update::kUnsafeTemporary);
  EXPECT_EQ(read_file(dir / "outside.txt"), "outside");
  // A dangling link is refused as well; nothing is created where it points.
  fs::remove(dir / "journal.next");
  fs::create_symlink(dir / "nowhere", dir / "journal.next");
  EXPECT_EQ(update::atomic_bytes(target, "new").error(), update::kUnsafeTemporary);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  fs::remove(dir / "journal.next");
  fs::create_directory(dir / "journal.next");
  EXPECT_EQ(update::atomic_bytes(target, "new").error(), update::kUnsafeTemporary);
  EXPECT_EQ(read_file(target), "old");
  fs::remove(dir / "journal.next");
  ASSERT_EQ(::mkfifo((dir / "journal.next").c_str(), 0600), 0);
  EXPECT_EQ(update::atomic_bytes(target, "new").error(), update::kUnsafeTemporary);
  EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicBytes, FailuresLeaveTheTargetIntact) {
  TempDir dir;
  // No folder to write the temporary in.
  EXPECT_EQ(update::atomic_bytes(dir / "missing" / "journal.json", "x").error(), update::kStateWriteFailed);
  // The rename cannot replace a non-empty folder.
  fs::create_directories(dir / "receipt.json" / "inside");
  EXPECT_EQ(update::atomic_bytes(dir / "receipt.json", "x").error(), update::kStateRenameFailed);
  EXPECT_TRUE(fs::is_directory(dir / "receipt.json" / "inside"));
}

// Names in the folder: an early write must not show up under any of them.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t umask_now() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(Prewrite, HeadEarlyTailAtTheStepOneRename) {
  TempDir dir;
  fs::path target = dir / "journal.json";
  write_file(target, "old");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string a = "{\"previous\":", b = "[1,2]";
  update::Prewrite w(target, {a, b});
  w.write_head();
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"journal.json"});  // nothing named yet
  EXPECT_EQ(read_file(target), "old");
  ASSERT_TRUE(w.finish(",\"committed\":true}"));
  EXPECT_EQ(read_file(target), "{\"previous\":[1,2],\"committed\":true}");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"journal.json"});
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ((after.st_mode & 0777), (0666 & ~umask_now()));
}

TEST(Prewrite, EndsExactlyAsTheWriterWouldWhateverCameFirst) {
  struct Case {
    const char* name;
    bool early;                                   // write_head ran
    std::function<void(const fs::path&)> before;  // what the folder holds at the step
    const char* error;                            // nullptr: written
  };
  const std::vector<Case> cases = {
      {"never written ahead", false, [](const fs::path&) {}, nullptr},
      {"leftover regular temporary", true, [](const fs::path& d) { write_file(d / "receipt.next", "leftover"); }, nullptr},
      {"temporary is a folder", true, [](const fs::path& d) { fs::create_directory(d / "receipt.next"); },
       update::kUnsafeTemporary},
      {"temporary is a link", true, [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "receipt.next"); },
       update::kUnsafeTemporary},
      {"target is a folder", true, [](const fs::path& d) { fs::create_directories(d / "receipt.json" / "x"); },
       update::kStateRenameFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string head = "envelope";
    update::Prewrite w(dir / "receipt.json", {head});
    if (c.early) w.write_head();
    c.before(dir.path());
    auto r = w.finish();
    if (!c.error) {
      ASSERT_TRUE(r);
      EXPECT_EQ(read_file(dir / "receipt.json"), "envelope");
      EXPECT_FALSE(fs::exists(dir / "receipt.next"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
  }
}

TEST(Prewrite, AbandonedEarlyWriteLeavesNothing) {
  TempDir dir;
  const std::string head(1 << 20, 'x');
  {
    update::Prewrite w(dir / "journal.json", {head});
    w.write_head();
  }
  EXPECT_TRUE(names(dir.path()).empty());
}

}  // namespace
