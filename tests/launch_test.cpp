// The launch's pure parts: launch.json, placeholders, quoting, the
// command line and its window size; the Java check against the fake Java; the output
// reader's line pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game/launch.hpp"
#include "game/threads.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;
using Args = std::vector<std::string>;

// Feeds hand-made manifests, argument lists and files to the launch functions and compares the
// results or the exact error texts. Manifest text becomes a Manifest, which command_line joins
// with the placeholder table and the launch inputs into a list of arguments; write_argfile then
// puts such a list on disk for Java. Runs of the fake Java are steered by a plan file named in an
// environment variable, so a test writes the plan and sets the variable before it starts the
// program.
const std::string kFakeJava = std::string(BRANTOVER_BUILD_DIR) + "/fake-java";

// Both parameters are pasted in as raw text, so a test can drop, repeat or mistype a key. A pasted
// piece must end with a comma because "z" always follows it; "z" is itself an unknown key that the
// reader has to pass over.
std::string manifest_text(const std::string& extra = "", const std::string& logging = R"("logging":"-Dlog=x",)") {
  return R"({"schemaVersion":1,"minecraftVersion":"1.21.1","neoForgeVersion":"21.1.251",)"
         R"("mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher",)"
         R"("libraries":[{"path":"libraries/a.jar","sha256":"aa"}],"mods":[],"runtimeArtifacts":[],)"
         R"("jvm":["-Dx=1"],"game":["--gameDir","${game_directory}"],)" +
         logging + extra + R"("z":0})";
}

TEST(LaunchManifest, ReadsTheTenKeysAndRefusesWhatIsMissingRepeatedOrMistyped) {
  auto m = game::read_manifest(manifest_text(R"("unknown":{"deep":[1]},)"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->libraries.size(), 1u);
  EXPECT_EQ(m->libraries[0].path, "libraries/a.jar");
  EXPECT_EQ(m->game, (Args{"--gameDir", "${game_directory}"}));
  EXPECT_TRUE(game::check_manifest(*m));

  // Besides the faults marked on the rows, these are a lone schemaVersion of the wrong type, an
  // array with as many elements as there are keys, and text that is cut off.
  const std::string refused[] = {
      manifest_text("", ""),                                   // no logging
      manifest_text(R"("jvm":[],)"),                           // jvm twice
      manifest_text(R"("logging2":1,)", R"("logging":3,)"),    // logging not a text
      R"({"schemaVersion":"1"})",
      "[1,2,3,4,5,6,7,8,9,10]",
      "{",
  };
  for (const auto& text : refused) EXPECT_EQ(game::read_manifest(text).error(), "Некорректный manifest") << text;
  std::string dup_artifact = manifest_text();
  // The 13 characters replaced are the whole "sha256":"aa" pair; the new text gives the library
  // entry a second "path", so repeats are refused inside entries as well.
  dup_artifact.replace(dup_artifact.find(R"("sha256":"aa")"), 13, R"("sha256":"aa","path":"b")");
  EXPECT_EQ(game::read_manifest(dup_artifact).error(), "Некорректный manifest");
}

TEST(LaunchManifest, OnlyTheOneSchemaVersionsAndMainClassAreCompatible) {
  auto base = game::read_manifest(manifest_text()).value();
  // Edits a copy, so each call differs from the accepted manifest in one field only.
  auto change = [&](auto edit) {
    auto m = base;
    edit(m);
    return game::check_manifest(m);
  };
  EXPECT_EQ(change([](game::Manifest& m) { m.schemaVersion = 2; }).error(), "Несовместимый local manifest");
  EXPECT_EQ(change([](game::Manifest& m) { m.minecraftVersion = "1.21"; }).error(), "Несовместимый local manifest");
  EXPECT_EQ(change([](game::Manifest& m) { m.neoForgeVersion = "21.1.250"; }).error(), "Несовместимый local manifest");
  EXPECT_EQ(change([](game::Manifest& m) { m.mainClass = "net.minecraft.client.main.Main"; }).error(),
            "Несовместимый local manifest");
}

TEST(Placeholders, TableOrderAndReplacement) {
  auto table = game::placeholders("/d", "/d/libraries/a.jar:/d/libraries/b.jar", "Steve_01");
  // The checks by index pin the order of the table as well as its values.
  ASSERT_EQ(table.size(), 17u);
  EXPECT_EQ(table[0], (std::pair<std::string, std::string>{"classpath", "/d/libraries/a.jar:/d/libraries/b.jar"}));
  EXPECT_EQ(table[4].second, "/d/instances/alpha");
  EXPECT_EQ(table[8], (std::pair<std::string, std::string>{"launcher_version", "0.1.17"}));
  EXPECT_EQ(table[12], (std::pair<std::string, std::string>{"auth_uuid", "e4270dab-5764-390b-8cc6-0cf94d9aeee9"}));
  EXPECT_EQ(table[16].second, "legacy");

  // The refused rows hold an unknown key, an unclosed "${", a leading "-javaagent", or "tlauncher"
  // in any letter case anywhere in the text. With a space before it "-javaagent" passes, so that
  // rule looks only at the start.
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"-Djava.library.path=${natives_directory}", "-Djava.library.path=/d/natives/neoforge-21.1.251"},
      {"${auth_player_name}${auth_player_name}/${clientid}", "Steve_01Steve_01/0"},
      {"-cp=${classpath}${classpath_separator}x", "-cp=/d/libraries/a.jar:/d/libraries/b.jar:x"},
      {"plain", "plain"},
      {"${unknown_key}", nullptr},
      {"${", nullptr},
      {"-javaagent:agent.jar", nullptr},
      {"--tweak=TLauncherTweaker", nullptr},
      {"org.TlAuNcHeR.x", nullptr},
      {" -javaagent", " -javaagent"},
  };
  for (const auto& c : cases) {
    // value_or turns an unexpected refusal into a plain mismatch that shows the input.
    auto r = game::replace(c.in, table);
    if (c.out) EXPECT_EQ(r.value_or("<refused>"), c.out) << c.in;
    else EXPECT_EQ(r.error(), "Unsupported/local third-party launch metadata") << c.in;
  }
}

TEST(ArgumentFile, QuotesEachArgumentOnALineAndStopsAtARefusedOne) {
  // The argument gets quotes around it and a backslash before each inner backslash and quote:
  // a\b"c becomes "a\\b\"c".
  EXPECT_EQ(game::argfile_quote("a\\b\"c").value(), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(game::argfile_quote("").value(), "\"\"");
  EXPECT_EQ(game::argfile_quote("путь с пробелом\t#'").value(), "\"путь с пробелом\t#'\"");
  // A line break or a zero byte cannot be written. The length 3 is needed for the last one, or the
  // string would end at its zero byte.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(game::argfile_quote(bad).error(), "Некорректный launch argument");

  TempDir dir;
  const Args args{"-Xms1G", "C:\\dir\\\"q\"", "", "${x}"};
  ASSERT_TRUE(game::write_argfile(dir / "launch.args", args));
  // One quoted argument to a line: the empty one stays as a pair of quotes, and "${x}" is copied,
  // since placeholders are replaced before this step.
  EXPECT_EQ(read_file(dir / "launch.args"), "\"-Xms1G\"\n\"C:\\\\dir\\\\\\\"q\\\"\"\n\"\"\n\"${x}\"\n");

  // The fake Java reads the file back as the Java launcher does.
  write_file(dir / "plan.json", "{\"record\":\"" + (dir / "record.json").string() + "\"}");
  ::setenv("BRANTOVER_FAKE_JAVA_PLAN", (dir / "plan.json").c_str(), 1);
  ASSERT_EQ(std::system((kFakeJava + " @" + (dir / "launch.args").string()).c_str()), 0);
  // The round trip must return the same list, so the empty argument may not get lost on the way.
  EXPECT_EQ(support::json::parse(read_file(dir / "record.json")).value()["args"].get<Args>(), args);

  EXPECT_EQ(game::write_argfile(dir / "partial.args", {"first", "line\nfeed", "never"}).error(),
            "Некорректный launch argument");
  // Arguments before the refused one are already in the file, so the file's presence does not mean
  // that the write succeeded.
  EXPECT_EQ(read_file(dir / "partial.args"), "\"first\"\n");
  EXPECT_EQ(game::write_argfile(dir / "no-folder" / "x.args", args).error(), "Не удалось создать Java argument file");
}

TEST(CommandLine, WindowSizeReplacesEveryEarlierPair) {
  // The input list and what is left of it before the new size is added. A flag goes together with
  // the argument after it, whatever that is, and a flag at the end goes alone.
  struct Case {
    Args in;
    Args out;
  } cases[] = {
      {{"a", "--width", "800", "--height", "600", "b"}, {"a", "b"}},
      {{"--width", "1", "--width", "2", "c"}, {"c"}},
      {{"a", "--width"}, {"a"}},
      {{"--height", "--width", "x"}, {}},  // "--width" goes first and takes "x"; then the lone "--height"
      {{}, {}},
  };
  for (auto& c : cases) {
    auto args = c.in;
    game::window_size(args, 1600, 900);
    // The new pair comes last, also when the list had no size or was empty.
    c.out.insert(c.out.end(), {"--width", "1600", "--height", "900"});
    EXPECT_EQ(args, c.out);
  }

  // Many flags are one pass over the list, not a search from the start for each.
  Args many(80001, "--width");
  // From the start, each flag at an even position takes the flag after it. The one at position
  // 40000 takes "taken", and the 40000 flags behind that pair up among themselves, so of the whole
  // run nothing is left.
  many.insert(many.begin() + 40001, "taken");  // by the flag before it
  many.insert(many.end(), {"a", "--height", "b", "--height", "c"});
  game::window_size(many, 1600, 900);
  EXPECT_EQ(many, (Args{"a", "--width", "1600", "--height", "900"}));
}

TEST(CommandLine, AnArgumentFileOverItsLimitIsRefusedWhileExpanding) {
  auto m = game::read_manifest(manifest_text()).value();
  // The game's own arguments are dropped, which leaves jvm as the part that each step below
  // changes.
  m.game.clear();
  const std::string classpath(1 << 20, 'c');  // 1 MiB
  auto table = game::placeholders("/d", classpath, "Steve_01");

  // Gives a marker for success, so that an accepted list shows up as a mismatch and error() is not
  // asked of a result that has none.
  auto refusal = [](const auto& result) { return result ? std::string("<accepted>") : result.error(); };

  // Seventeen class paths would be 17 MiB: refused, in many arguments or in one.
  m.jvm.assign(17, "${classpath}");
  EXPECT_EQ(refusal(game::command_line(m, table, {})), "Некорректный launch argument");
  std::string copies;
  for (int i = 0; i < 17; ++i) copies += "${classpath}";
  m.jvm = {copies};
  EXPECT_EQ(refusal(game::command_line(m, table, {})), "Некорректный launch argument");
  // The replacement refuses the oversized argument by itself, before any list is put together.
  EXPECT_EQ(refusal(game::replace(copies, table)), "Некорректный launch argument");

  // Up to the limit the file is written whole; a byte more is refused.
  m.jvm = {};
  // Measures the lines that are present without jvm arguments, so the sum below does not depend on
  // what they are.
  auto base = game::command_line(m, table, {}).value();
  std::size_t size = 0;
  for (const auto& a : base) size += game::argfile_line_size(a);
  // What remains for the text of one more argument: the line size of an empty argument covers its
  // quotes and line end.
  const std::size_t room = game::kArgfileLimit - size - game::argfile_line_size("");
  // room - 4 plain characters and two escaped ones of two bytes each make exactly room bytes.
  m.jvm = {std::string(room - 4, 'x') + "\"\\"};  // the quote and the backslash each take two
  auto full = game::command_line(m, table, {});
  ASSERT_TRUE(full) << full.error();
  TempDir dir;
  ASSERT_TRUE(game::write_argfile(dir / "full.args", *full));
  EXPECT_EQ(std::filesystem::file_size(dir / "full.args"), game::kArgfileLimit);
  // One more plain character takes the file one byte over the limit.
  m.jvm[0].insert(0, "x");
  EXPECT_EQ(refusal(game::command_line(m, table, {})), "Некорректный launch argument");
}

TEST(CommandLine, FixedArgumentsPropertiesThenTheManifestsInOrder) {
  auto m = game::read_manifest(manifest_text()).value();
  m.game = {"--username", "${auth_player_name}", "--width", "854", "--height", "480"};
  auto table = game::placeholders("/d", "/d/libraries/a.jar", "Steve_01");
  // The order is jvm, logging, main class, game. The manifest's 854 by 480 is gone and the default
  // 1280 by 720 stands at the end.
  const Args manifest_part{"-Dx=1", "-Dlog=x", "cpw.mods.bootstraplauncher.BootstrapLauncher", "--username",
                           "Steve_01", "--width", "1280", "--height", "720"};
  // Puts the expected fixed arguments and properties in front of the manifest's part, which is the
  // same in both cases.
  auto with = [&](Args head) {
    head.insert(head.end(), manifest_part.begin(), manifest_part.end());
    return head;
  };

  // Left at their defaults, the inputs give 4 GB and add no properties.
  game::CommandInputs in;
  EXPECT_EQ(game::command_line(m, table, in).value(), with({"-Xms1G", "-Xmx4G", "-XstartOnFirstThread"}));

  in.memoryGb = 12;
  // Turning diagnostics off adds a property; leaving them on adds none.
  in.diagnosticsEnabled = false;
  in.attempt = "0b5e9f3c-7e6a-4d3b-8f21-2c4d6e8a0b1c";
  in.server = game::SignIn{"play.example", 25565, {}};
  EXPECT_EQ(game::command_line(m, table, in).value(),
            with({"-Xms1G", "-Xmx12G", "-XstartOnFirstThread", "-Dbrnt.launchAttempt=0b5e9f3c-7e6a-4d3b-8f21-2c4d6e8a0b1c",
                  "-Dbrnt.telemetry.disabled=true", "-Dbrantover.game.tlsHost=play.example",
                  "-Dbrantover.game.tlsPort=25565"}));

  // Arguments from jvm, logging and game go through the same replacement and refusals. The unary
  // plus makes each lambda a function pointer, so that the list has a single element type.
  for (auto edit : {+[](game::Manifest& x) { x.jvm.push_back("-javaagent:a.jar"); },
                    +[](game::Manifest& x) { x.logging = "${missing}"; },
                    +[](game::Manifest& x) { x.game.push_back("TLAUNCHER"); }}) {
    auto bad = m;
    edit(bad);
    EXPECT_EQ(game::command_line(bad, table, {}).error(), "Unsupported/local third-party launch metadata");
  }
}

TEST(JavaCheck, OnlyASuccessfulJava21BannerOnStandardErrorPasses) {
  TempDir dir;
  struct Case {
    const char* plan;
    const char* error;  // null: passes
  } cases[] = {
      {R"({})", nullptr},
      {R"({"version":"21"})", "Требуется Java 21"},  // "version \"21\"" lacks the dot
      {R"({"version":"17.0.15"})", "Требуется Java 21"},
      {R"({"versionExit":1})", "Требуется Java 21"},
      {R"({"versionHang":true})", "Требуется Java 21"},
  };
  for (const auto& c : cases) {
    write_file(dir / "plan.json", c.plan);
    ::setenv("BRANTOVER_FAKE_JAVA_PLAN", (dir / "plan.json").c_str(), 1);
    // Only the hanging plan gets the short limit; the others have 20 seconds, so a slow machine
    // does not fail them.
    const bool hangs = std::string(c.plan).find("Hang") != std::string::npos;
    auto r = game::check_java(kFakeJava, hangs ? 300ms : 20s);
    if (!c.error) EXPECT_TRUE(r) << c.plan << r.error();
    else EXPECT_EQ(r ? std::string("<passed>") : r.error(), c.error) << c.plan;
  }
  // A banner on standard output does not count.
  write_file(dir / "java", "#!/bin/sh\necho 'openjdk version \"21.0.4\"'\n");
  ::chmod((dir / "java").c_str(), 0755);
  EXPECT_EQ(game::check_java(dir / "java").error(), "Требуется Java 21");
  // A program that cannot be started has its own text, apart from one that answers with the wrong
  // version.
  EXPECT_EQ(game::check_java(dir / "absent").error(), "Не удалось запустить Java 21");
  // The check runs in the game's environment, without the JVM option variables.
  write_file(dir / "java", "#!/bin/sh\n[ -z \"$JAVA_TOOL_OPTIONS$_JAVA_OPTIONS\" ] && echo 'version \"21.0.4\"' >&2\n");
  ::setenv("JAVA_TOOL_OPTIONS", "-javaagent:/tmp/a.jar", 1);
  ::setenv("_JAVA_OPTIONS", "-Dx=1", 1);
  // The script prints its banner only if both variables are empty, so passing shows that they were
  // removed.
  EXPECT_TRUE(game::check_java(dir / "java"));
  ::unsetenv("JAVA_TOOL_OPTIONS");
  ::unsetenv("_JAVA_OPTIONS");
}

TEST(OutputLines, PiecesOfAtMostTheLimitAndThePendingTail) {
  TempDir dir;
  const std::string longest(20000, 'x');
  write_file(dir / "out", "short\n" + longest + "\n" + std::string(16384, 'y') + "\nno newline");
  int fd = ::open((dir / "out").c_str(), O_RDONLY);
  game::LineReader reader(fd);
  std::vector<std::string> lines;
  while (auto l = reader.next()) lines.push_back(*l);
  ::close(fd);
  // The 20000 characters split into 16384 and 3616, the second with the line end. The line of
  // exactly 16384 fills a piece, so its line end comes alone. The last text is handed out at the
  // end of the file without one.
  const std::vector<std::string> expected{"short\n", std::string(16384, 'x'), std::string(3616, 'x') + "\n",
                                          std::string(16384, 'y'), "\n", "no newline"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
