// The path policy, the path guard on a real folder tree, and the installed-file check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/crypto.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"
#include "update/path_policy.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The rows fix where case counts. Folder prefixes and the mode must match exactly, so "Instances"
// and "Managed" fail, while forbidden names such as Logs, SAVES or .BAK are caught in other
// spellings too. Device names are refused with or without an extension, but com10, lpt0 and
// console merely resemble them and pass.
TEST(PathPolicy, Table) {
  struct Case {
    // A std::string and not a char pointer, because one row has a zero byte inside: its explicit
    // length of 10 keeps the "b" that a C string would lose.
    std::string path;
    const char* mode;
    bool allowed;
  } cases[] = {
      {"instances/alpha/config/client.toml", "seed", true},
      {"instances/alpha/defaultconfigs/server.toml", "seed", true},
      {"instances/alpha/config/client.toml", "managed", false},
      {"launch.json", "seed", false},
      {"launch.json", "managed", true},
      {"launch.json", "Managed", false},
      {"libraries/a.jar", "other", false},
      {"instances/alpha/mods/x.jar", "managed", true},
      {"instances/alpha/mods/sub/x.jar", "managed", false},
      {"instances/alpha/mods/x.zip", "managed", false},
      {"Instances/alpha/mods/x.jar", "managed", false},
      {"instances/alpha/mods/.jar", "managed", true},
      {"instances/alpha/resourcepacks/TindervalleyQuests/pack.mcmeta", "managed", true},
      {"instances/alpha/resourcepacks/tindervalleyquests/pack.mcmeta", "managed", false},
      {"runtime/java-21/bin/java", "managed", true},
      {"versions/1.21.1/1.21.1.json", "managed", true},
      {"saves/x", "managed", false},
      {"libraries/Logs/a.jar", "managed", false},
      {"assets/SAVES/x", "managed", false},
      {"assets/.Brantover/x", "managed", false},
      {"assets/UserNameCache.json", "managed", false},
      {"versions/a.BAK", "managed", false},
      {"libraries/my-fingerprint.txt", "managed", false},
      {"libraries/FINGERPRINTS/a", "managed", false},
      {"assets/aux.json", "managed", false},
      {"assets/COM1", "managed", false},
      {"assets/lpt9.tar.gz", "managed", false},
      {"assets/com10", "managed", true},
      {"assets/lpt0", "managed", true},
      {"assets/console", "managed", true},
      {"assets/x.", "managed", false},
      {"assets/x ", "managed", false},
      {"assets/ x", "managed", true},
      {"assets/a*b", "managed", false},
      {"assets/a?b", "managed", false},
      {"assets/a|b", "managed", false},
      {"assets/a<b", "managed", false},
      {"assets/a\"b", "managed", false},
      {"assets/a\tb", "managed", false},
      {std::string("assets/a\0b", 10), "managed", false},
      {"assets/a:b", "managed", false},
      {"assets\\a", "managed", false},
      {"assets/caf\xc3\xa9", "managed", false},
      {"assets//a", "managed", false},
      {"assets/./a", "managed", false},
      {"assets/../libraries/a", "managed", false},
      {"/assets/a", "managed", false},
      {"assets/a/", "managed", false},
      {"", "managed", false},
      {"libraries/" + std::string(210, 'a'), "managed", true},  // 220 bytes
      {"libraries/" + std::string(211, 'a'), "managed", false},
  };
  // The last two rows set the length limit: the 10 bytes of "libraries/" and 210 letters make 220,
  // which passes, and one letter more is refused.
  for (const auto& c : cases) EXPECT_EQ(update::path_policy(c.path, c.mode), c.allowed) << c.path << " " << c.mode;
}

class Guard : public ::testing::Test {
 protected:
  // Must stay above root and outside, whose initialisers use it: members are built in the order of
  // their declaration.
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::path outside = tmp / "outside";
  void SetUp() override {
    fs::create_directories(root / "libraries" / "net");
    write_file(root / "libraries" / "net" / "a.jar", "jar");
    write_file(outside / "a.jar", "outside");
  }
};

// A missing root alone gives kRootUnavailable, as RootProblems shows, so kUnsafePath here proves
// which check runs first.
TEST_F(Guard, RefusesUnsafeTextsWithoutTouchingTheDisk) {
  // The root does not even exist: the text check comes first.
  for (const char* rel : {"a//b", "./a", "a/..", "..", ".", "", "/a", "a/", "C:x", "a\\b", "a/b\\c"})
    EXPECT_EQ(update::safe(tmp / "no-such-root", rel).error(), update::kUnsafePath) << rel;
}

// Levels that do not exist yet are accepted, since an install has to create them. The guard does
// not apply the path policy: .brantover passes here, although the policy table refuses that name
// under assets.
TEST_F(Guard, JoinsAndAllowsMissingTails) {
  EXPECT_EQ(update::safe(root, "libraries/net/a.jar").value(), root / "libraries" / "net" / "a.jar");
  EXPECT_EQ(update::safe(root, "libraries/new/deeper/b.jar").value(), root / "libraries/new/deeper/b.jar");
  EXPECT_EQ(update::safe(root, ".brantover/journal.json").value(), root / ".brantover/journal.json");
}

TEST_F(Guard, RootProblems) {
  EXPECT_EQ(update::safe(tmp / "missing", "a").error(), update::kRootUnavailable);
  // The link leads to a good root with the file in place, so the link itself is the sole reason to
  // refuse.
  fs::create_directory_symlink(root, tmp / "root-link");
  EXPECT_EQ(update::safe(tmp / "root-link", "libraries/net/a.jar").error(), update::kRootIsLink);
}

TEST_F(Guard, SymlinkAtAnyLevelRefusedAndTargetUntouched) {
  // A link in place of each level of "libraries/net/a.jar" in turn.
  struct Case {
    fs::path replace;
    fs::path target;
  } cases[] = {
      {root / "libraries", outside},
      {root / "libraries" / "net", outside},
      {root / "libraries" / "net" / "a.jar", outside / "a.jar"},
  };
  for (const auto& c : cases) {
    fs::path saved = tmp / "saved";
    // The real item is moved aside and put back at the end of the round, because the next case
    // needs the whole path intact again.
    fs::rename(c.replace, saved);
    fs::is_directory(c.target) ? fs::create_directory_symlink(c.target, c.replace)
                               : fs::create_symlink(c.target, c.replace);
    EXPECT_EQ(update::safe(root, "libraries/net/a.jar").error(), update::kLinkInPath) << c.replace;
    // The guard also refuses a dangling link at that level.
    fs::remove(c.replace);
    // A check that followed links would find nothing here and take the level for a missing tail,
    // which is allowed. Creating that tail would then write through the link.
    fs::create_symlink(tmp / "nowhere", c.replace);
    EXPECT_EQ(update::safe(root, "libraries/net/a.jar").error(), update::kLinkInPath) << c.replace;
    fs::remove(c.replace);
    fs::rename(saved, c.replace);
  }
  EXPECT_EQ(read_file(outside / "a.jar"), "outside");
  // An iterator equal to the end iterator would mean an empty folder, so false says that the
  // outside folder still has its file.
  EXPECT_EQ(fs::directory_iterator(outside) == fs::directory_iterator(), false);
}

// Looking below a regular file fails with "not a directory" and not with "no such file", so it
// must not pass as a missing tail.
TEST_F(Guard, FileInTheMiddleOfAPath) {
  EXPECT_EQ(update::safe(root, "libraries/net/a.jar/x").error(), update::kPathCheckFailed);
}

class Matches : public ::testing::Test {
 protected:
  TempDir tmp;
  // Size and hash come from the given text, while the path is the same in each entry. The tests
  // pass the file to check separately, under names that differ from the entry's path.
  update::Entry entry(const std::string& content) {
    return {"libraries/a.jar", content.size(), support::crypto::sha256_hex(content), "", "managed"};
  }
};

TEST_F(Matches, Table) {
  write_file(tmp / "a.jar", "content");
  auto e = entry("content");
  EXPECT_EQ(update::matches(tmp / "a.jar", e).value(), true);
  // A missing file is an ordinary "no match", unlike a link or a folder, which give an error.
  EXPECT_EQ(update::matches(tmp / "missing.jar", e).value(), false);
  EXPECT_EQ(update::matches(tmp / "a.jar", entry("other!!")).value(), false);  // same size, other bytes
  auto upper = e;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared with regard to case, so the right hash in capitals does not match.
  EXPECT_EQ(update::matches(tmp / "a.jar", upper).value(), false);
  // The link leads to the matching file, so following it would give true instead of the error.
  fs::create_symlink(tmp / "a.jar", tmp / "link.jar");
  EXPECT_EQ(update::matches(tmp / "link.jar", e).error(), update::kNotRegularFile);
  fs::create_directory(tmp / "dir.jar");
  EXPECT_EQ(update::matches(tmp / "dir.jar", e).error(), update::kNotRegularFile);
}

TEST_F(Matches, SizeDiffersWithoutReading) {
  // An unreadable file of another size is simply different: its content is never read.
  write_file(tmp / "a.jar", "content");
  ::chmod((tmp / "a.jar").c_str(), 0);
  // The file has 7 bytes and the entry expects 14, so the sizes settle it. With equal sizes the
  // content has to be read, and the missing permission shows.
  EXPECT_EQ(update::matches(tmp / "a.jar", entry("longer content")).value(), false);
  // Root can read a file of mode 0, so the read error can be expected just for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(update::matches(tmp / "a.jar", entry("content")).error(), update::kReadFailed);
  }
}

TEST_F(Matches, HashesAcrossBlocks) {
  // Three full blocks and 17 bytes make the last read a partial one.
  std::string big(update::kHashBlock * 3 + 17, '\0');
  // The pattern repeats after 251 bytes, so blocks whose length is not a multiple of 251 differ,
  // and a skipped or repeated block changes the hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(tmp / "big.bin", big);
  EXPECT_EQ(update::matches(tmp / "big.bin", entry(big)).value(), true);
  // One bit changes in the third block and the size stays, so hashing the first block alone would
  // miss it.
  big[update::kHashBlock * 2 + 5] ^= 1;
  EXPECT_EQ(update::matches(tmp / "big.bin", entry(big)).value(), false);
}

}  // namespace
