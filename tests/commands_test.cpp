// The page's command surface, driven through build/brantover-commands.
#include <gtest/gtest.h>

#include <fstream>

#include "settings.hpp"
#include "support/driver.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace json = support::json;
using testing_support::call;
using testing_support::DriverOptions;
using testing_support::DriverSession;
using testing_support::read_file;
using testing_support::run_driver;
using testing_support::TempDir;
using testing_support::write_file;

// GoogleTest builds a new fixture for each test, so each one starts with its own home directory.
// Commands called within one test share that directory, which is how a file saved by one call is
// seen by the next.
class Commands : public ::testing::Test {
 protected:
  DriverOptions opts() const {
    DriverOptions o;
    o.home = home_.path();
    return o;
  }
  std::filesystem::path settings_file() const {
    return home_ / "Library/Application Support/Brantover/launcher-settings.json";
  }
  // Options are rebuilt from the fixture on each call, so a test that needs another PATH has to
  // fill its own DriverOptions and use call() or run_driver() directly.
  json::Value call_cmd(const std::string& cmd, json::Value args = json::Value::object()) const {
    return call(cmd, args, opts());
  }
  // An answer without "err" comes back as "<ok: ...>" instead of failing on the missing key, so a
  // comparison with an expected error text fails and prints what the command really answered.
  static std::string err(const json::Value& answer) {
    return answer.contains("err") ? answer["err"].get<std::string>() : "<ok: " + json::dump(answer) + ">";
  }

  TempDir home_;
};

TEST_F(Commands, SettingsDefaultsCreateNoFile) {
  auto a = call_cmd("launcher_settings");
  // Comparing the dumped text rather than parsed values also pins the key order and the absence of
  // spaces.
  EXPECT_EQ(json::dump(a),
            R"({"ok":{"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"autoStart":true,"diagnosticsEnabled":true}})");
  // The check is on the top directory, not the settings file, so a read that merely prepared the
  // folders would fail too.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
}

TEST_F(Commands, SaveWritesTheCompactFile) {
  // The two flags left out here, autoStart and diagnosticsEnabled, must appear in the file as
  // true.
  auto a = call_cmd("save_launcher_settings",
                    {{"settings", {{"memoryGb", 6}, {"width", 1920}, {"height", 1080}, {"hideAfterLaunch", true}}}});
  EXPECT_EQ(json::dump(a), R"({"ok":null})");
  EXPECT_EQ(read_file(settings_file()),
            R"({"memoryGb":6,"width":1920,"height":1080,"hideAfterLaunch":true,"autoStart":true,"diagnosticsEnabled":true})");
  // The array form is accepted from the page as well.
  EXPECT_EQ(json::dump(call_cmd("save_launcher_settings", {{"settings", {5, 1600, 900, false, false, false}}})),
            R"({"ok":null})");
  // The fifth and sixth elements are false, against defaults of true, which shows that the tail of
  // the array is really read. The second save also replaces the whole earlier file.
  EXPECT_EQ(read_file(settings_file()),
            R"({"memoryGb":5,"width":1600,"height":900,"hideAfterLaunch":false,"autoStart":false,"diagnosticsEnabled":false})");
}

// Two texts separate a file that cannot be read from one that reads but holds values out of range.
// A memoryGb of 300 already fails at reading, while 17 reads and is then refused; 6.0 is refused
// although it is a whole number. An empty file is an error, unlike an absent one, which gives the
// defaults.
TEST_F(Commands, BadSettingsFilesGiveTheirTexts) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {R"({"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false,"extra":true})", "Не удалось прочитать настройки"},
      {R"({"memoryGb":4,"memoryGb":4,"width":1280,"height":720,"hideAfterLaunch":false})", "Не удалось прочитать настройки"},
      {R"({"memoryGb":300,"width":1280,"height":720,"hideAfterLaunch":false})", "Не удалось прочитать настройки"},
      {R"({"memoryGb":6.0,"width":1280,"height":720,"hideAfterLaunch":false})", "Не удалось прочитать настройки"},
      {"", "Не удалось прочитать настройки"},
      {R"({"memoryGb":17,"width":1280,"height":720,"hideAfterLaunch":false})", "Недопустимые параметры игры"},
      {R"({"memoryGb":4,"width":1280,"height":800,"hideAfterLaunch":false})", "Недопустимые параметры игры"},
  };
  for (const auto& c : cases) {
    write_file(settings_file(), c.bytes);
    EXPECT_EQ(err(call_cmd("launcher_settings")), c.text) << c.bytes;
  }
  // Four elements are enough: the missing last two take their default of true.
  write_file(settings_file(), "[8,1920,1080,false]");
  EXPECT_EQ(json::dump(call_cmd("launcher_settings")),
            R"({"ok":{"memoryGb":8,"width":1920,"height":1080,"hideAfterLaunch":false,"autoStart":true,"diagnosticsEnabled":true}})");
}

// Each case must fail while the arguments are decoded. A fault inside the settings object, such as
// the missing hideAfterLaunch or a memoryGb of 256, is reported under the outer key "settings". An
// optional argument such as username may be absent, but a number in its place is still an error.
TEST_F(Commands, ArgumentErrorsNameKeyAndCommandAndRunNoBody) {
  struct Case {
    const char* cmd;
    json::Value args;
    const char* key;
  } cases[] = {
      {"save_launcher_settings", json::Value::object(), "settings"},
      {"save_launcher_settings", {{"settings", {{"memoryGb", 4}, {"width", 1280}, {"height", 720}}}}, "settings"},
      {"save_launcher_settings",
       {{"settings", {{"memoryGb", 256}, {"width", 1280}, {"height", 720}, {"hideAfterLaunch", false}}}},
       "settings"},
      {"save_discord_presence", {{"enabled", "true"}}, "enabled"},
      {"save_discord_presence", {{"enabled", nullptr}}, "enabled"},
      {"open_community", {{"kind", 1}}, "kind"},
      {"device_request", {{"operation", "Begin"}}, "operation"},
      {"device_request", {{"operation", "begin"}, {"username", 5}}, "username"},
      {"telemetry_feedback", {{"reason", "A"}}, "interest"},
      {"account_request", {{"request", "login"}}, "request"},
  };
  for (const auto& c : cases) {
    std::string text = err(call_cmd(c.cmd, c.args));
    // The backticks are part of the search because some keys also occur inside their command's
    // name: "request" is found in account_request and "settings" in save_launcher_settings, so a
    // bare search would pass without the key being named.
    EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << c.cmd << ": " << text;
    EXPECT_NE(text.find(std::string("`") + c.cmd + "`"), std::string::npos) << c.cmd << ": " << text;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));

  // Raw bytes in place of an argument object.
  auto raw = run_driver({{{"cmd", "save_launcher_settings"}, {"raw", "memoryGb=4"}}}, opts()).answers();
  // Fatal, since the next check indexes the first answer.
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(err(raw[0]).find("`settings`"), std::string::npos) << err(raw[0]);
}

TEST_F(Commands, DeeplyNestedRequestLinesAreRefusedAndTheNextIsAnswered) {
  // The brackets balance, so only the depth of 524,288 levels can be the reason for refusal. A
  // parser that recursed once per level could run out of stack here.
  const std::string deep = std::string(512 * 1024, '[') + std::string(512 * 1024, ']');
  // All three lines go to one session, so the third answer shows that the driver survived the
  // first two.
  DriverSession session(opts());
  session.send_line(R"({"cmd":"save_launcher_settings","id":1,"args":{"settings":)" + deep + "}}");
  session.send_line(R"({"cmd":"launcher_settings","id":)" + deep + "}");
  session.send({{"cmd", "launcher_memory"}, {"id", 3}});
  auto answers = session.finish().answers();
  ASSERT_EQ(answers.size(), 3u);
  // The exact text has no id: the first line is refused as a whole, and its id of 1 is not echoed.
  for (int i : {0, 1}) EXPECT_EQ(json::dump(answers[i]), R"({"err":"driver: expected {\"cmd\": NAME, \"args\": ...}"})");
  EXPECT_EQ(answers[2]["id"], 3);
  EXPECT_TRUE(answers[2].contains("ok"));
  // The first refused line named the save command, so a settings file would mean that its body had
  // run.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(Commands, OptionalArgumentsMayBeMissingOrNull) {
  // Neither form is an argument error: the body runs (and answers whatever it answers).
  for (json::Value args : {json::Value{{"operation", "cancel"}},
                           json::Value{{"operation", "cancel"}, {"username", nullptr}, {"password", nullptr}}}) {
    auto a = call_cmd("device_request", args);
    // Success needs no further check, and an error is acceptable as long as it is not about the
    // arguments.
    if (a.contains("err")) {
      EXPECT_EQ(err(a).find("invalid args"), std::string::npos) << err(a);
    }
  }
}

TEST_F(Commands, NamesMatchExactly) {
  // The variants cover letter case, a trailing space, a prefix, a lost underscore and an added
  // letter. The name is echoed untrimmed, so the empty one gives "command  not found" with two
  // spaces.
  for (const char* name : {"Game_start", "game_start ", "game", "gamestart", "launcher_update_downloads", ""}) {
    EXPECT_EQ(err(call_cmd(name)), std::string("command ") + name + " not found") << name;
  }
}

TEST_F(Commands, ShortBodiesOfTheDispatcher) {
  EXPECT_EQ(json::dump(call_cmd("telemetry_survey")), R"({"ok":{"available":false}})");
  auto info = call_cmd("launcher_build_info");
  ASSERT_TRUE(info.contains("ok"));
  // Keys are collected in iteration order and compared as a list, so their order is checked along
  // with their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : info["ok"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "buildId", "api", "gameTls"}));
  EXPECT_EQ(info["ok"]["version"], "0.1.17");
  EXPECT_EQ(info["ok"]["gameTls"], "api.brantover.test:25565");
  EXPECT_EQ(json::dump(call_cmd("game_status")),
            R"({"ok":{"state":"STOPPED","pid":null,"message":"Готово к запуску","logPath":null}})");
  EXPECT_EQ(json::dump(call_cmd("update_status")),
            R"({"ok":{"phase":"","version":null,"checkedFiles":0,"totalFiles":0,"completedFiles":0,"changedFiles":0,"downloadedBytes":0,"totalBytes":0,"message":"","cachedFiles":0,"verifiedBytes":0}})");
  EXPECT_EQ(json::dump(call_cmd("game_logout")), R"({"ok":null})");
}

TEST_F(Commands, SelfUpdateCommandsReachTheirBodies) {
  // Without the ready switch on the command line there is nothing to confirm.
  EXPECT_EQ(json::dump(call_cmd("launcher_update_ready")), R"({"ok":null})");
  // A download needs an earlier check; asked for first, it is refused with a text that says so.
  EXPECT_EQ(err(call_cmd("launcher_update_download")), "Сначала проверьте обновление");
  // The loopback test backend speaks plain http, which the update client refuses.
  EXPECT_EQ(err(call_cmd("launcher_update_check")), "Проверка обновления недоступна; повторите позже");
  // The updater's folder is there although neither the download nor the check succeeded.
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "Library/Application Support/Brantover/launcher-updater"));
}

TEST_F(Commands, RequestIdsComeBackWithTheirAnswers) {
  // One id is a number and the other a string, and one command succeeds while the other is
  // unknown: the id must return with its type intact in both kinds of answer.
  auto run = run_driver({{{"cmd", "game_status"}, {"id", 7}}, {{"cmd", "nope"}, {"id", "x"}}}, opts());
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 7);
  EXPECT_EQ(answers[1]["id"], "x");
  // A command answered with an error does not make the driver itself exit with a failure.
  EXPECT_EQ(run.exit_code, 0);
}

// The computer's memory as the kernel reports it, read independently of the launcher.
std::uint64_t meminfo_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  // For "MemTotal: 16303428 kB", the key is read up to the space, colon included, and the number
  // follows; the unit is left for ignore() to drop with the rest of the line.
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

TEST_F(Commands, MemoryOfThisComputer) {
  auto a = call_cmd("launcher_memory");
  ASSERT_TRUE(a.contains("ok")) << json::dump(a);
  constexpr std::uint64_t GiB = 1ull << 30;
  std::uint64_t bytes = meminfo_bytes();
  // Part of a GiB counts as a whole one. 16303428 kB is about 15.5 GiB, so total is 16, reserve 4
  // and available 12, giving a maximum of 12 and a recommendation of 6. With a total of 8 the
  // reserve is 2, the maximum 6 and the recommendation 4.
  std::uint64_t total = bytes / GiB + (bytes % GiB ? 1 : 0);
  std::uint64_t reserve = total > 11 ? 4 : 2;
  // The values are unsigned, so subtracting a larger reserve would wrap to a huge number; the
  // comparison gives 0 instead.
  std::uint64_t available = total > reserve ? total - reserve : 0;
  EXPECT_EQ(a["ok"]["totalGb"], total);
  EXPECT_EQ(a["ok"]["maxGb"], std::min<std::uint64_t>(available, 16));
  EXPECT_EQ(a["ok"]["recommendedGb"], available >= 8 ? 6 : std::min<std::uint64_t>(available, 4));

  // Saving more than the computer allows is refused with its limit.
  std::uint64_t max = a["ok"]["maxGb"];
  // With 20 GiB or more the maximum is 16, and one more would break the fixed range rather than
  // this computer's limit, so the check is left out there.
  if (max < 16) {
    auto refused = call_cmd("save_launcher_settings",
                            {{"settings", {max + 1, 1280, 720, false}}});
    EXPECT_EQ(err(refused), "Недостаточно памяти: выберите 4–" + std::to_string(max) +
                                " ГБ в настройках; оставьте память для системы");
  }
}

TEST_F(Commands, TheOpenersWaitLeavesTheMainThreadFree) {
  // The opener ends only once a later main-thread command has written the settings file,
  // so that command must be answered while the opener is still being waited for.
  TempDir bin;
  // The path is quoted because it contains a space. The loop gives up after 500 waits of 0.02 s,
  // about 10 seconds, so a blocked main thread shows up as a wrong answer order and not as a hang.
  write_file(bin / "xdg-open", "#!/bin/sh\ni=0\nwhile [ ! -e '" + settings_file().string() +
                                   "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  DriverOptions o = opts();
  // The temporary directory comes first so that its xdg-open is found before a real one; the
  // system directories stay because the script calls sleep.
  o.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  auto answers = run_driver({{{"cmd", "open_community"}, {"id", 1}, {"args", {{"kind", "discord"}}}},
                             {{"cmd", "save_launcher_settings"}, {"id", 2}, {"args", {{"settings", {4, 1280, 720, false}}}}}},
                            o)
                     .answers();
  ASSERT_EQ(answers.size(), 2u);
  // Answers arrive in order of completion: the second request overtakes the first.
  EXPECT_EQ(json::dump(answers[0]), R"({"id":2,"ok":null})");
  EXPECT_EQ(json::dump(answers[1]), R"({"id":1,"ok":null})");
}

TEST_F(Commands, OpenGameFolderStartsTheOpenerWithTheFolder) {
  TempDir bin;
  auto log = bin / "opened";
  // The argument count is written before the arguments, so a folder path split at its space would
  // be recorded with a count of 2 instead of 1.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + log.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  DriverOptions o = opts();
  o.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  EXPECT_EQ(json::dump(call("open_game_folder", json::Value::object(), o)), R"({"ok":null})");
  auto folder = home_ / "Library/Application Support/Brantover/instances/alpha";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The command may answer before the script has written its log, so the test polls for up to 100
  // times 20 ms, 2 seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(log); ++i) usleep(20000);
  EXPECT_EQ(read_file(log), "1|" + folder.string() + "|");

  // This directory was never created, so no opener can be found on the PATH and the command must
  // report the failure.
  o.env["PATH"] = (bin / "empty").string();
  EXPECT_EQ(err(call("open_game_folder", json::Value::object(), o)), "Не удалось открыть папку игры");
}

}  // namespace
