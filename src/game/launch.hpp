// The launch of the game: the verified launch manifest, the Java check, the placeholder
// table, the Java command line and its argument file, then the game process with its
// three threads (game/threads.hpp).
//
//   auto status = game::spawn(runtime, join_name, sign_in);   // RUNNING, or the error text
//
// Nothing on disk is trusted: every file handed to Java must be one that this launch's
// quick update pass verified and that is unchanged since.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game.hpp"
#include "support/fd.hpp"
#include "update/cache.hpp"

namespace game {

inline constexpr const char* kCannotCreateInstallation = "Не удалось создать Brantover installation";
inline constexpr const char* kLockBusy = "Minecraft уже запущен";
inline constexpr const char* kCannotLock = "Не удалось заблокировать instance";
inline constexpr const char* kCannotReadManifest = "Не удалось прочитать manifest";
inline constexpr const char* kBadManifest = "Некорректный manifest";
inline constexpr const char* kIncompatibleManifest = "Несовместимый local manifest";
inline constexpr const char* kJavaNotStarted = "Не удалось запустить Java 21";
inline constexpr const char* kJava21Required = "Требуется Java 21";
inline constexpr const char* kCannotPrepareNatives = "Не удалось подготовить natives";
inline constexpr const char* kCannotOpenLogs = "Не удалось открыть каталог logs";
inline constexpr const char* kForbiddenMetadata = "Unsupported/local third-party launch metadata";
inline constexpr const char* kBadArgument = "Некорректный launch argument";
inline constexpr const char* kCannotCreateArgfile = "Не удалось создать Java argument file";
inline constexpr const char* kCannotWriteArgfile = "Не удалось сохранить launch arguments";

inline constexpr std::string_view kLaunchManifest = "launch.json";
inline constexpr std::string_view kJava = "runtime/java-21/bin/java";
inline constexpr std::string_view kNatives = "natives/neoforge-21.1.251";
inline constexpr std::string_view kGameFolder = "instances/alpha";
inline constexpr std::string_view kLibraries = "libraries";
inline constexpr std::string_view kAssets = "assets";
inline constexpr std::string_view kLogs = "logs";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::string_view kMinecraftVersion = "1.21.1";
inline constexpr std::string_view kNeoForgeVersion = "21.1.251";
inline constexpr std::string_view kMainClass = "cpw.mods.bootstraplauncher.BootstrapLauncher";
inline constexpr std::string_view kVersionName = "neoforge-21.1.251";
inline constexpr std::string_view kVersionMark = "version \"21.";  // in the -version banner
// Left out of the environment of every Java run, so nothing outside the checked command
// line reaches the JVM.
inline constexpr const char* kRemovedVariables[] = {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS",
                                                     "CLASSPATH"};
// A hung `java -version` must not hold the instance lock for ever.
inline constexpr std::chrono::milliseconds kJavaCheckLimit{30000};
// The largest argument file a launch writes: the cap the launch manifest itself is read
// with. A real one is tens of KiB; the Java launcher's own limit (2 GiB) would let a
// small manifest of many class-path placeholders fill the memory first.
inline constexpr std::size_t kArgfileLimit = 16777216;

struct Artifact {
  std::string path;  // relative to the data root, "/"-separated
  std::string sha256;
};

// launch.json.
struct Manifest {
  std::uint32_t schemaVersion = 0;
  std::string minecraftVersion;
  std::string neoForgeVersion;
  std::string mainClass;
  std::vector<Artifact> libraries;  // the class path, in order
  std::vector<Artifact> mods;
  std::vector<Artifact> runtimeArtifacts;
  std::vector<std::string> jvm;
  std::vector<std::string> game;
  std::string logging;
};

using Placeholders = std::vector<std::pair<std::string, std::string>>;

// The game server that sign-ins are for, and the hook that answers the game's sign-in
// requests: given the decoded line and the game's standard input, it writes one answer
// line there. Built by the start task from the game-session context.
struct SignIn {
  std::string tls_host;
  std::uint16_t port = 0;
  std::function<std::expected<void, std::string>(std::string_view line, int game_stdin)> respond;
};

// What the command line is built from besides the manifest.
struct CommandInputs {
  std::uint8_t memoryGb = 4;
  std::uint16_t width = 1280;
  std::uint16_t height = 720;
  bool diagnosticsEnabled = true;
  std::optional<std::string> attempt;  // the telemetry attempt's identifier
  std::optional<SignIn> server;         // only its host and port are used here
};

// Parsing (all ten keys, each once; unknown keys skipped): the error is kBadManifest.
std::expected<Manifest, std::string> read_manifest(std::string_view bytes);
// The fixed schema, versions and main class: kIncompatibleManifest otherwise.
std::expected<void, std::string> check_manifest(const Manifest& manifest);

// The banner of `java -version` names Java 21 and the run succeeded. The limit bounds
// the whole run; the environment is the game's.
std::expected<void, std::string> check_java(const std::filesystem::path& java,
                                            std::chrono::milliseconds limit = kJavaCheckLimit);

std::string path_text(const std::filesystem::path& path);
// The 17 pairs, in order.
Placeholders placeholders(const std::filesystem::path& root, const std::string& classpath,
                          const std::string& join_name);
std::expected<std::string, std::string> replace(std::string_view argument, const Placeholders& table);
// The same, refused with kBadArgument as soon as the text would grow past `limit` bytes.
std::expected<std::string, std::string> replace(std::string_view argument, const Placeholders& table,
                                                std::size_t limit);
// The bytes an argument takes in the argument file: quoted, with its line feed.
std::size_t argfile_line_size(std::string_view argument);
std::expected<std::string, std::string> argfile_quote(std::string_view argument);

// The whole command line, in order, with the window size of `inputs` at its end; one
// whose argument file would pass kArgfileLimit is refused with kBadArgument.
std::expected<std::vector<std::string>, std::string> command_line(const Manifest& manifest,
                                                                  const Placeholders& table,
                                                                  const CommandInputs& inputs);
// Drops every "--width"/"--height" with the element after it, then appends the size.
void window_size(std::vector<std::string>& args, std::uint16_t width, std::uint16_t height);
// One quoted argument a line; a refused argument leaves what was written so far.
std::expected<void, std::string> write_argfile(const std::filesystem::path& path,
                                               const std::vector<std::string>& args);

// What the launch reaches through seams; production passes the defaults.
struct LaunchSeams {
  // The quick update pass with the production release settings.
  std::function<std::expected<update::cache::Proof, std::string>(const std::filesystem::path& root,
                                                                 update::SharedProgress& progress)>
      pass;
  // The instance lock: the locked descriptor, or the launch's text for a busy or failed lock.
  std::function<std::expected<support::Fd, std::string>(const std::filesystem::path& root)> lock;
  // Hands the locked descriptor to the lock keeper watching the game's process id.
  std::function<std::expected<void, std::string>(int lock, std::uint32_t pid)> retain;
  std::chrono::milliseconds java_limit = kJavaCheckLimit;
  // Wall-clock milliseconds of the launch; names the argument file and the game log.
  std::function<std::uint64_t()> clock;
};
LaunchSeams production_launch_seams();

// Starts the game and stores the RUNNING status, which it returns; or the error text.
std::expected<GameStatus, std::string> spawn(GameRuntime& runtime, std::string join_name,
                                             std::optional<SignIn> sign_in, const LaunchSeams& seams = production_launch_seams());

}  // namespace game
