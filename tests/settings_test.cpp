/*
 * Checks the launcher settings from their JSON text to the file on disk. Reading runs in two
 * stages: the parser and from_json settle the record's form, then valid() settles memory and
 * window size, and the two stages fail with different texts. The memory limits are computed from a
 * RAM size handed in, so the results do not depend on the computer running the tests. The file
 * tests use a temporary HOME and check that loading creates nothing and that a failed save leaves
 * neither a changed file nor a temporary one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "settings.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace json = support::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint64_t GiB = 1ull << 30;

// Duplicate keys are refused by the parser, before from_json sees the record. Errors of both steps
// come out as the same kind of text, so a caller cannot tell which step failed.
std::expected<settings::Settings, std::string> read(const std::string& text) {
  auto v = json::parse(text, json::Duplicates::Refuse);
  if (!v) return std::unexpected(v.error());
  return settings::from_json(*v);
}

TEST(SettingsReader, AcceptsObjectAndArrayForms) {
  // The array form is positional: memory, width, height, hide, auto start, diagnostics. The last
  // two may be left out in either form and then count as true, so an array has four to six
  // elements.
  struct Case {
    const char* text;
    settings::Settings want;
  } cases[] = {
      {R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"autoStart":false,"diagnosticsEnabled":false})",
       {4, 1280, 720, false, false, false}},
      {R"({"memoryGb":6,"width":1600,"height":900,"hideAfterLaunch":true})", {6, 1600, 900, true, true, true}},
      {R"( {"height":720, "memoryGb":5,"width":1280,"hideAfterLaunch":false} )", {5, 1280, 720, false, true, true}},
      {"[8,1920,1080,false]", {8, 1920, 1080, false, true, true}},
      {"[8,1920,1080,false,false]", {8, 1920, 1080, false, false, true}},
      {"[8,1920,1080,true,false,false]", {8, 1920, 1080, true, false, false}},
  };
  for (const auto& c : cases) {
    auto s = read(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST(SettingsReader, RefusesWhatTheRecordDoesNotDefine) {
  // An optional key may be absent but not null, and whole numbers written as 6.0 or 4e0 are
  // refused. This is about form only: 17 GB or a height of 800 would pass here and be refused by
  // valid().
  const char* cases[] = {
      R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"extra":1})",
      R"({"memoryGb":4,"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":300,"width":1280,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":6.0,"width":1280,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":4e0,"width":1280,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":-4,"width":1280,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":"4","width":1280,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":4,"width":70000,"height":720,"hideAfterLaunch":false})",
      R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":null})",
      R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"autoStart":null})",
      R"({"memoryGb":4,"width":1280,"height":720})",
      "[8,1920,1080]",
      "[8,1920,1080,false,true,true,true]",
      "\"settings\"",
      "null",
      "",
      R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false} x)",
  };
  for (const char* text : cases) EXPECT_FALSE(read(text)) << text;
}

TEST(SettingsReader, ErrorsNameTheKey) {
  auto missing = read(R"({"memoryGb":4,"width":1280,"hideAfterLaunch":false})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("height"), std::string::npos) << missing.error();
  auto unknown = read(R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"colour":1})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("colour"), std::string::npos) << unknown.error();
  // The input does not contain diagnosticsEnabled, so finding it shows that the error also lists
  // the keys that are allowed.
  EXPECT_NE(unknown.error().find("diagnosticsEnabled"), std::string::npos) << unknown.error();
}

TEST(SettingsValidity, MemoryRangeAndTheThreeSizes) {
  EXPECT_TRUE(settings::valid({4, 1280, 720}));
  EXPECT_TRUE(settings::valid({16, 1920, 1080}));
  EXPECT_TRUE(settings::valid({10, 1600, 900}));
  EXPECT_FALSE(settings::valid({3, 1280, 720}));
  EXPECT_FALSE(settings::valid({17, 1280, 720}));
  EXPECT_FALSE(settings::valid({4, 1280, 800}));
  // 1920 and 720 each occur in an accepted size, but width and height are checked as a pair.
  EXPECT_FALSE(settings::valid({4, 1920, 720}));
}

TEST(MemoryLimits, TableForInjectedSizes) {
  // The total is rounded up, so 8 GiB and one byte counts as 9. The rows fit a reserve of 2 GB
  // below 12 and of 4 GB from there on, with a ceiling of 16: 11 gives 9, 12 gives 8, and 24 gives
  // 16 instead of 20. The maximum therefore drops between 11 and 12.
  struct Row {
    std::uint64_t bytes, total;
    int max, recommended;
  } rows[] = {
      {4 * GiB, 4, 2, 2},     {8 * GiB, 8, 6, 4},     {11 * GiB, 11, 9, 6},  {12 * GiB, 12, 8, 6},
      {16 * GiB, 16, 12, 6},  {24 * GiB, 24, 16, 6},  {64 * GiB, 64, 16, 6}, {8 * GiB + 1, 9, 7, 4},
      {1, 1, 0, 0},           {2 * GiB, 2, 0, 0},
  };
  for (const auto& r : rows) {
    auto m = settings::memory_info(r.bytes);
    ASSERT_TRUE(m) << r.bytes;
    EXPECT_EQ(m->totalGb, r.total) << r.bytes;
    EXPECT_EQ(m->maxGb, r.max) << r.bytes;
    EXPECT_EQ(m->recommendedGb, r.recommended) << r.bytes;
  }
  // Zero means that the size could not be found out; one byte is still a valid size, with nothing
  // to spare for the game.
  EXPECT_EQ(settings::memory_info(0).error(), "Не удалось определить RAM компьютера");
}

TEST(MemoryLimits, CheckAgainstTheComputer) {
  auto eight = *settings::memory_info(8 * GiB);
  EXPECT_EQ(settings::check_memory(8, eight).error(),
            "Недостаточно памяти: выберите 4–6 ГБ в настройках; оставьте память для системы");
  EXPECT_TRUE(settings::check_memory(6, eight));
  EXPECT_TRUE(settings::check_memory(4, eight));
  // 3 is below the computer's maximum of 6 but under the fixed minimum of 4, so both ends of the
  // range are enforced.
  EXPECT_FALSE(settings::check_memory(3, eight));
  auto four = *settings::memory_info(4 * GiB);
  // With 4 GiB the maximum of 2 lies below the minimum of 4. No size can pass, and the message
  // shows the empty range as 4–2.
  for (int size : {2, 4, 6})
    EXPECT_EQ(settings::check_memory(static_cast<std::uint8_t>(size), four).error(),
              "Недостаточно памяти: выберите 4–2 ГБ в настройках; оставьте память для системы");
}

// Each test gets its own HOME so the data root is a fresh temporary folder.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // An unset HOME is restored as unset, not as an empty string. This also repairs the environment
  // after the test that removes HOME itself.
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // Built from home_ and not from HOME, so the paths stay right after a test has removed the
  // variable.
  std::filesystem::path root() const { return home_ / "Library/Application Support/Brantover"; }
  std::filesystem::path file() const { return root() / "launcher-settings.json"; }

  TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(SettingsFile, AbsentFileGivesDefaultsAndStaysAbsent) {
  auto s = settings::load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, settings::Settings{});
  EXPECT_EQ(json::dump(settings::to_json(*s)),
            R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"autoStart":true,"diagnosticsEnabled":true})");
  // Loading must not create even the data folder.
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(SettingsFile, BadFilesGiveTheirTexts) {
  // Valid by itself, so the byte order mark before it or the spaces after it are the sole cause of
  // a refusal.
  const std::string good = R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false})";
  // The text tells the stages apart: 300 GB does not get through the reader and counts as
  // unreadable, while 17 GB is read and then found invalid. The long runs of brackets, closed and
  // unclosed, must end in an ordinary error and not in a crash from deep nesting.
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"\xEF\xBB\xBF" + good, "Не удалось прочитать настройки"},
      {std::string(300000, '[') + std::string(300000, ']'), "Не удалось прочитать настройки"},
      {std::string(600000, '['), "Не удалось прочитать настройки"},
      {good + std::string(settings::kMaxFileBytes, ' '), "Не удалось прочитать настройки"},
      {R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"x":1})", "Не удалось прочитать настройки"},
      {R"({"memoryGb":4,"width":1280,"width":1280,"height":720,"hideAfterLaunch":false})", "Не удалось прочитать настройки"},
      {R"({"memoryGb":300,"width":1280,"height":720,"hideAfterLaunch":false})", "Не удалось прочитать настройки"},
      {R"({"memoryGb":6.0,"width":1280,"height":720,"hideAfterLaunch":false})", "Не удалось прочитать настройки"},
      {"", "Не удалось прочитать настройки"},
      {R"({"memoryGb":17,"width":1280,"height":720,"hideAfterLaunch":false})", "Недопустимые параметры игры"},
      {R"({"memoryGb":4,"width":1280,"height":800,"hideAfterLaunch":false})", "Недопустимые параметры игры"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.bytes);
    auto s = settings::load();
    ASSERT_FALSE(s) << c.bytes.substr(0, 80);
    EXPECT_EQ(s.error(), c.text) << c.bytes.substr(0, 80);
  }
}

TEST_F(SettingsFile, AFifoInPlaceOfTheFileDoesNotBlock) {
  std::filesystem::create_directories(root());
  // A plain open of a FIFO for reading waits until a writer appears, and there is none here, so a
  // regression would show as a hanging test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(settings::load().error(), "Не удалось открыть настройки");
}

TEST_F(SettingsFile, SaveRefusesMoreMemoryThanTheComputerAllows) {
  // The pairs sit on either side of the limit: 8 GiB allows 6 and 16 GiB allows 12. The last row
  // asks for 4, a valid setting in itself that a 4 GiB computer cannot spare.
  struct Row {
    std::uint64_t bytes;
    std::uint8_t size;
    bool saved;
  } rows[] = {
      {8 * GiB, 6, true}, {8 * GiB, 7, false}, {16 * GiB, 12, true}, {16 * GiB, 13, false},
      {64 * GiB, 16, true}, {4 * GiB, 4, false},
  };
  for (const auto& r : rows) {
    // Removed for each row, so that the file's presence below tells about this save and not an
    // earlier one.
    std::filesystem::remove(file());
    auto memory = *settings::memory_info(r.bytes);
    auto saved = settings::save_launcher_settings({r.size, 1280, 720}, memory);
    EXPECT_EQ(saved.has_value(), r.saved) << r.bytes << " " << int(r.size);
    EXPECT_EQ(std::filesystem::exists(file()), r.saved);
    if (!r.saved) {
      EXPECT_EQ(saved.error(), "Недостаточно памяти: выберите 4–" + std::to_string(memory.maxGb) +
                                   " ГБ в настройках; оставьте память для системы");
    }
  }
}

TEST_F(SettingsFile, UnreadableFileAndMissingHome) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(settings::load().error(), "Не удалось открыть настройки");
  ::unsetenv("HOME");
  // HOME is looked up anew on each call; the folder made above still exists, yet it is no longer
  // found.
  EXPECT_EQ(settings::load().error(), "Не найден домашний каталог macOS");
  EXPECT_EQ(settings::save_launcher_settings({}).error(), "Не найден домашний каталог macOS");
}

TEST_F(SettingsFile, SaveWritesTheCompactFileInOneRename) {
  ASSERT_TRUE(settings::save_launcher_settings({6, 1600, 900, true, false, true}));
  EXPECT_EQ(read_file(file()),
            R"({"memoryGb":6,"width":1600,"height":900,"hideAfterLaunch":true,"autoStart":false,"diagnosticsEnabled":true})");
  // Only the settings file is left: the temporary sibling was renamed away.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root())) ++entries;
  EXPECT_EQ(entries, 1);
  auto back = settings::load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (settings::Settings{6, 1600, 900, true, false, true}));
}

TEST_F(SettingsFile, FailedSaveLeavesTheFileAsItWas) {
  ASSERT_TRUE(settings::save_launcher_settings({5, 1280, 720}));
  std::string before = read_file(file());
  // Both bad records are stopped by the validity check, so the saved file keeps its bytes.
  EXPECT_EQ(settings::save_launcher_settings({5, 1280, 800}).error(), "Недопустимые параметры игры");
  EXPECT_EQ(settings::save_launcher_settings({20, 1280, 720}).error(), "Недопустимые параметры игры");
  EXPECT_EQ(read_file(file()), before);

  // A rename that cannot replace the target (a non-empty folder in its place).
  std::filesystem::remove(file());
  // A file cannot be renamed over a folder, so the save gets as far as its last step and fails
  // there. The count below shows that the temporary file is removed on that path too.
  std::filesystem::create_directories(file() / "blocker");
  EXPECT_EQ(settings::save_launcher_settings({5, 1280, 720}).error(), "Не удалось применить настройки");
  int leftovers = 0;
  for (auto& e : std::filesystem::directory_iterator(root()))
    if (e.path().extension() == ".tmp") ++leftovers;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(SettingsFile, DataRootThatCannotBeCreated) {
  // A plain file now stands where a parent folder of the data root is needed. The default settings
  // are valid, so the error can only come from creating the folder.
  write_file(home_ / "Library", "not a folder");
  EXPECT_EQ(settings::save_launcher_settings({}).error(), "Не удалось создать папку настроек");
}

}  // namespace
