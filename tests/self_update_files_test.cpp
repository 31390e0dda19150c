// The updater folder's helpers on real files: the link guard, the flushed writer, the
// capped hasher, the receipt and the job record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include "self_update/files.hpp"
#include "support/crypto.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using testing_support::read_file;
using testing_support::HomeScope;
using testing_support::TempDir;
using testing_support::write_file;

TEST(UpdaterFiles, GuardRefusesLinksAtThePathOrAbove) {
  TempDir t;
  fs::create_directories(t / "real/sub");
  fs::create_directory_symlink(t / "real", t / "linked");
  write_file(t / "real/file", "x");
  fs::create_symlink(t / "real/file", t / "real/leaf");
  EXPECT_TRUE(self_update::safe(t / "real/sub/missing/deeper"));
  EXPECT_TRUE(self_update::safe(t / "real/file"));
  for (const fs::path& p : {t / "real/leaf", t / "linked", t / "linked/sub", t / "linked/sub/missing"}) {
    auto got = self_update::safe(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error(), self_update::kUnsafePath) << p;
  }

  // A data root reached through a linked folder fails every helper.
  HomeScope home(t / "linked");
  EXPECT_EQ(self_update::root().error(), self_update::kUnsafePath);
  EXPECT_EQ(self_update::receipt(t / "linked").error(), self_update::kUnsafePath);
  EXPECT_EQ(self_update::bytes(t / "linked/x.json", "{}").error(), self_update::kUnsafePath);
  EXPECT_EQ(self_update::hash(t / "linked/file").error(), self_update::kUnsafePath);
}

TEST(UpdaterFiles, RootIsCreatedUnderTheDataRoot) {
  TempDir t;
  HomeScope home(t.path());
  auto dir = self_update::root();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, t / "Library/Application Support/Brantover/launcher-updater");
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(UpdaterFiles, WriterGoesThroughItsNextSibling) {
  struct Case {
    std::string target, sibling;
  };
  for (const Case& c : {Case{"ready", "ready.next"}, Case{"job.json", "job.next"}, Case{"receipt.json", "receipt.next"}}) {
    TempDir t;
    // A folder where the sibling goes makes the exclusive create fail: that is its name.
    fs::create_directory(t / c.sibling);
    auto blocked = self_update::bytes(t / c.target, "data");
    ASSERT_FALSE(blocked) << c.target;
    EXPECT_EQ(blocked.error(), self_update::kCreateFailed);
    EXPECT_FALSE(fs::exists(t / c.target));
    fs::remove(t / c.sibling);

    // A sibling left behind by a crash does not block the write for good.
    write_file(t / c.sibling, "half");
    ASSERT_TRUE(self_update::bytes(t / c.target, "data")) << c.target;
    EXPECT_EQ(read_file(t / c.target), "data");
    EXPECT_FALSE(fs::exists(t / c.sibling));
    ASSERT_TRUE(self_update::bytes(t / c.target, "again"));
    EXPECT_EQ(read_file(t / c.target), "again");

    // A leftover that is another name of some other file is left whole.
    write_file(t / "other", "keep");
    fs::create_hard_link(t / "other", t / c.sibling);
    ASSERT_TRUE(self_update::bytes(t / c.target, "again"));
    EXPECT_EQ(read_file(t / "other"), "keep");
    EXPECT_FALSE(fs::exists(t / c.sibling));

    // A link in the sibling's place is refused, and nothing is written through it.
    write_file(t / "elsewhere", "keep");
    fs::create_symlink(t / "elsewhere", t / c.sibling);
    EXPECT_EQ(self_update::bytes(t / c.target, "x").error(), self_update::kUnsafePath);
    EXPECT_EQ(read_file(t / "elsewhere"), "keep");
    EXPECT_EQ(read_file(t / c.target), "again");
  }
}

// Two writers of one file at once, many times over: neither may take the other's
// sibling, so both succeed and the file holds one of the two records whole (the one
// renamed last). Each round's records are its own, so an earlier round never passes.
TEST(UpdaterFiles, ConcurrentWritersOfOneFileEachRenameTheirOwnBytes) {
  TempDir t;
  const fs::path target = t / "receipt.json";
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    const std::string a = tag + std::string(8192, 'a'), b = tag + std::string(8192, 'b');
    std::expected<void, std::string> got_a, got_b;
    std::latch start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      got_b = self_update::bytes(target, b);
    });
    start.arrive_and_wait();
    got_a = self_update::bytes(target, a);
    other.join();
    const std::string held = read_file(target);
    // A writer that reports success has its bytes in place unless the other renamed after it.
    if (got_a && !got_b) {
      ASSERT_EQ(held, a) << "b failed: " << got_b.error();
    }
    if (got_b && !got_a) {
      ASSERT_EQ(held, b) << "a failed: " << got_a.error();
    }
    ASSERT_TRUE(got_a) << got_a.error();
    ASSERT_TRUE(got_b) << got_b.error();
    ASSERT_TRUE(held == a || held == b) << held.size() << " bytes, neither record whole";
  }
  EXPECT_FALSE(fs::exists(t / "receipt.next"));
}

TEST(UpdaterFiles, WrittenFilesHaveTheUsualMode) {
  TempDir t;
  mode_t old = ::umask(022);
  ASSERT_TRUE(self_update::bytes(t / "ready", "0.1.18"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((t / "ready").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UpdaterFiles, HasherStopsPastFiveHundredTwelveMebibytes) {
  TempDir t;
  fs::path file = t / "installer.zip";
  write_file(file, "");
  fs::resize_file(file, self_update::kMaxSize);  // sparse: nothing is written
  auto got = self_update::hash(file);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, self_update::kMaxSize);
  EXPECT_EQ(got->second, "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767");
  fs::resize_file(file, self_update::kMaxSize + 1);
  EXPECT_EQ(self_update::hash(file).error(), self_update::kInstallerTooLarge);
  EXPECT_EQ(self_update::hash(t / "missing").error(), self_update::kOpenInstallerFailed);
}

TEST(UpdaterFiles, HashedCopyHoldsTheBytesItHashedForGood) {
  TempDir t;
  fs::path file = t / "installer.zip";
  write_file(file, "first");
  auto copy = self_update::hashed_copy(file);
  ASSERT_TRUE(copy) << copy.error();
  auto hashed = self_update::hash(file);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(copy->size, hashed->first);
  EXPECT_EQ(copy->sha256, hashed->second);

  // Neither a file renamed into the path's place nor a write through the copy changes it.
  write_file(t / "other", "second");
  fs::rename(t / "other", file);
  EXPECT_LT(::write(copy->fd.fd, "x", 1), 0);
  EXPECT_NE(::ftruncate(copy->fd.fd, 0), 0);
  EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(copy->fd.fd)), "first");

  EXPECT_EQ(self_update::hashed_copy(t / "missing").error(), self_update::kOpenInstallerFailed);
}

// Before its seal the copy is open to every process of the user through /proc: what
// such a writer puts there is what the copy holds, and what its digest says.
TEST(UpdaterFiles, HashedCopyHashesWhatItHoldsOnceSealed) {
  TempDir t;
  fs::path file = t / "installer.zip";
  const std::string original = std::string(200000, 'a') + "the end";
  write_file(file, original);
  struct Case {
    const char* name;
    std::function<void(int)> write;  // run in another process, on the copy's /proc name
  };
  const Case cases[] = {
      {"ten bytes at the start", [](int fd) { (void)!::pwrite(fd, "XXXXXXXXXX", 10, 0); }},
      {"grown", [](int fd) { (void)!::pwrite(fd, "more", 4, 300000); }},
      {"cut short", [](int fd) { (void)!::ftruncate(fd, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = self_update::hashed_copy(file, [&](int fd) {
      const std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
      pid_t writer = ::fork();
      if (writer == 0) {
        int other = ::open(name.c_str(), O_RDWR);
        if (other >= 0) c.write(other);
        ::_exit(other >= 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(writer, &status, 0), writer);
      ASSERT_EQ(status, 0);
    });
    ASSERT_TRUE(copy) << copy.error();
    const std::string held = read_file("/proc/self/fd/" + std::to_string(copy->fd.fd));
    EXPECT_NE(held, original);
    EXPECT_EQ(copy->size, held.size());
    EXPECT_EQ(copy->sha256, support::crypto::sha256_hex(held));
    EXPECT_EQ(::lseek(copy->fd.fd, 0, SEEK_CUR), 0);
  }
}

TEST(UpdaterFiles, ReceiptReadsStrictly) {
  TempDir t;
  auto none = self_update::receipt(t.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->sequence, 0u);
  EXPECT_EQ(none->version, "");
  struct Case {
    std::string bytes, expected;
  };
  for (const Case& c : {Case{"{\"sequence\":5,\"version\":\"0.1.18\"}", ""}, Case{"[5,\"0.1.18\"]", ""},
                        Case{"{\"sequence\":5,\"version\":\"0.1.18\",\"x\":0}", self_update::kBadHistory},
                        Case{"{\"sequence\":5,", self_update::kBadHistory}}) {
    write_file(t / "receipt.json", c.bytes);
    auto got = self_update::receipt(t.path());
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_EQ(got->sequence, 5u);
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.bytes;
    }
  }
  fs::remove(t / "receipt.json");
  write_file(t / "elsewhere.json", "{\"sequence\":5,\"version\":\"0.1.18\"}");
  fs::create_symlink(t / "elsewhere.json", t / "receipt.json");
  EXPECT_EQ(self_update::receipt(t.path()).error(), self_update::kUnsafePath);
}

TEST(UpdaterFiles, JobRecordKeepsItsFourKeys) {
  json::Value manifest{{"version", "0.1.18"}, {"sequence", 7}};
  self_update::Job job{{manifest, testing_support::sign_update_manifest(manifest)}, "/Apps/x", 4242,
                       std::string(64, 'b')};
  std::string text = self_update::write_job(job);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"envelope", "target", "parent", "original_hash"}));
  auto back = self_update::read_job(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(self_update::same_envelope(back->envelope, job.envelope));
  EXPECT_EQ(back->target, "/Apps/x");
  EXPECT_EQ(back->parent, 4242u);

  std::string envelope = self_update::write_envelope(job.envelope);
  EXPECT_TRUE(self_update::read_job("[" + envelope + ",\"/Apps/x\",1,\"h\"]"));
  for (std::string bad : {"{\"envelope\":" + envelope + ",\"target\":\"/a\",\"parent\":1}",
                          "{\"envelope\":" + envelope + ",\"target\":\"/a\",\"parent\":1,\"original_hash\":\"h\",\"x\":1}",
                          "{\"envelope\":" + envelope + ",\"target\":\"/a\",\"target\":\"/b\",\"parent\":1,\"original_hash\":\"h\"}",
                          "{\"envelope\":" + envelope + ",\"target\":\"/a\",\"parent\":4294967296,\"original_hash\":\"h\"}",
                          std::string("{\"envelope\":[1],\"target\":\"/a\",\"parent\":1,\"original_hash\":\"h\"}")})
    EXPECT_FALSE(self_update::read_job(bad)) << bad;
}

}  // namespace
