/*
 * Checks how the data root is built from HOME and how a file is given its executable mode. HOME
 * belongs to the whole process, so the first test changes it under a guard that puts the old value
 * back. The other tests use real files in a temporary folder and compare mode bits and error
 * texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

struct HomeGuard {
  std::optional<std::string> saved;
  // The value is copied because setenv() may invalidate the pointer from getenv(). An empty saved
  // means HOME was unset, and the destructor unsets it again.
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) saved = h;
  }
  ~HomeGuard() {
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

TEST(DataRoot, JoinsHomeWithOneSeparatorAndCreatesNothing) {
  HomeGuard guard;
  TempDir home;
  // The second form ends in a slash and must still give a single separator before "Library".
  for (std::string h : {home.path().string(), home.path().string() + "/"}) {
    ::setenv("HOME", h.c_str(), 1);
    auto root = platform::data_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->string(), home.path().string() + "/Library/Application Support/Brantover");
  }
  EXPECT_FALSE(fs::exists(home / "Library"));
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(platform::data_root()->string(), "relative/home/Library/Application Support/Brantover");
  ::unsetenv("HOME");
  EXPECT_EQ(platform::data_root().error(), "Не найден домашний каталог macOS");
}

mode_t mode_of(const fs::path& p) {
  // lstat() reports a link itself, not its target.
  struct stat st{};
  ::lstat(p.c_str(), &st);
  // The mask keeps the setuid bit, so a start of 04755 left unchanged would not pass for 0755.
  return st.st_mode & 07777;
}

TEST(Executable, RegularFilesEndWith0755) {
  TempDir dir;
  for (mode_t start : {0600, 0777, 04755, 0000}) {
    auto file = dir / "java";
    write_file(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), start);
    ASSERT_TRUE(platform::executable(file)) << std::oct << start;
    EXPECT_EQ(mode_of(file), 0755u) << std::oct << start;
  }
}

TEST(Executable, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto target = dir / "real";
  write_file(target, "x");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, dir / "link");
  fs::create_directory(dir / "folder");
  ::mkfifo((dir / "pipe").c_str(), 0600);

  EXPECT_EQ(platform::executable(dir / "link").error(), "Небезопасный исполняемый файл");
  EXPECT_EQ(mode_of(target), 0600u) << "the link's target must not be touched";
  EXPECT_EQ(platform::executable(dir / "folder").error(), "Небезопасный исполняемый файл");
  EXPECT_EQ(platform::executable(dir / "pipe").error(), "Небезопасный исполняемый файл");
  EXPECT_EQ(platform::executable(dir / "missing").error(), "Не найден исполняемый файл");
  EXPECT_EQ(platform::executable(target / "below-a-file").error(), "Не найден исполняемый файл");
}

}  // namespace
