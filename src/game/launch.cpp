/*
 * Turns a join name and an optional sign-in into a started game by running a fixed list of steps
 * over one shared Launch record; the first step that fails ends the launch with its error text.
 * The early steps fix the data root, lock it and run the update pass, whose proof then yields the
 * paths of the manifest, Java and libraries. Later steps fill the manifest's placeholders, build a
 * size-limited command and write it to an argument file. The record and the lock then pass to
 * run_game. Steps read fields set by earlier ones without checking them, so their order is part of
 * the design.
 */
#include "game/launch.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "build_settings.hpp"
#include "game/threads.hpp"
#include "game_lock.hpp"
#include "platform.hpp"
#include "settings.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/ascii.hpp"
#include "support/text.hpp"
#include "telemetry.hpp"
#include "update/manifest.hpp"
#include "update/pass.hpp"
#include "update/path_policy.hpp"

namespace game {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// The order is a contract with read_manifest, which picks values by index 0 to 9. Moving or
// inserting a name here without changing those indexes would read one member as another.
constexpr json::Field kManifestFields[] = {{"schemaVersion"}, {"minecraftVersion"}, {"neoForgeVersion"},
                                           {"mainClass"},     {"libraries"},        {"mods"},
                                           {"runtimeArtifacts"}, {"jvm"},           {"game"},
                                           {"logging"}};
constexpr json::RecordSpec kManifestSpec{"Manifest", kManifestFields, 0, json::Unknown::Skip};
// artifacts() takes index 0 as the path and index 1 as the hash.
constexpr json::Field kArtifactFields[] = {{"path"}, {"sha256"}};
constexpr json::RecordSpec kArtifactSpec{"Artifact", kArtifactFields, 0, json::Unknown::Skip};

// Dereferences the pointer unchecked, so callers pass one taken from a json::fields result that
// has already succeeded.
std::expected<std::string, std::string> text(const json::Value* v) { return json::as_string(*v); }

// One item that is not a string fails the whole list; an empty array is valid and gives an empty
// list.
std::expected<std::vector<std::string>, std::string> texts(const json::Value* v) {
  if (!v->is_array()) return std::unexpected(std::string("not an array"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    auto s = json::as_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<Artifact>, std::string> artifacts(const json::Value* v) {
  if (!v->is_array()) return std::unexpected(std::string("not an array"));
  std::vector<Artifact> out;
  for (const auto& item : *v) {
    auto f = json::fields(item, kArtifactSpec);
    if (!f) return std::unexpected(f.error());
    auto path = text((*f)[0]);
    auto sha = text((*f)[1]);
    if (!path || !sha) return std::unexpected(std::string("bad artifact"));
    out.push_back({std::move(*path), std::move(*sha)});
  }
  return out;
}

// Searches only the source text and never what it has inserted, so doubling a backslash ends
// instead of matching its own output. The searched text must not be empty, or the position would
// not advance.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  return out;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// What the launch carries from step to step.
struct Launch {
  Launch(GameRuntime& r, std::string name, std::optional<SignIn> s, const LaunchSeams& seams_)
      : runtime(r), join_name(std::move(name)), sign_in(std::move(s)), seams(seams_) {}
  GameRuntime& runtime;
  std::string join_name;
  std::optional<SignIn> sign_in;
  // Held by reference, as the runtime is: both must outlive the steps.
  const LaunchSeams& seams;

  std::optional<std::string> account;
  fs::path root;
  support::Fd lock{-1};
  // Empty until step 4; steps 5 to 8 dereference it without a test.
  std::optional<update::cache::Proof> proof;
  Manifest manifest;
  fs::path java;
  std::string classpath;
  Placeholders table;
  settings::Settings settings;
  std::shared_ptr<telemetry::Attempt> attempt;
  std::vector<std::string> args;
  std::uint64_t time = 0;
  fs::path argfile;
};

using Result = std::expected<void, std::string>;

// 1. The signed-in name, compared again just before the process starts.
Result copy_account(Launch& l) {
  std::lock_guard lock(l.runtime.account_mu);
  l.account = l.runtime.account;
  return {};
}

// 2. Checked as the pass will check it, before the lock is made in it.
Result create_data_root(Launch& l) {
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  l.root = *root;
  std::error_code ec;
  fs::create_directories(l.root, ec);
  if (ec) return std::unexpected(kCannotCreateInstallation);
  return update::check_root(l.root);
}

// 3.
Result take_instance_lock(Launch& l) {
  // A missing lock function refuses the launch rather than letting it go on unlocked.
  if (!l.seams.lock) return std::unexpected(kCannotLock);
  auto fd = l.seams.lock(l.root);
  if (!fd) return std::unexpected(fd.error());
  l.lock = std::move(*fd);
  return {};
}

// 4.
Result quick_update_pass(Launch& l) {
  auto proof = l.seams.pass(l.root, *l.runtime.progress);
  if (!proof) return std::unexpected(proof.error());
  l.proof.emplace(std::move(*proof));
  return {};
}

// 5.
Result verified_manifest(Launch& l) {
  // Looked up by name alone, because the hashes used for the other artifacts come from this
  // manifest.
  auto path = l.proof->file(l.root, kLaunchManifest);
  if (!path) return std::unexpected(path.error());
  auto bytes = support::files::read(*path);
  if (!bytes) return std::unexpected(kCannotReadManifest);
  auto manifest = read_manifest(*bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = check_manifest(*manifest); !ok) return ok;
  // Stored only after both parsing and the version check, so later steps never see an incompatible
  // manifest.
  l.manifest = std::move(*manifest);
  return {};
}

// 6.
Result verified_java(Launch& l) {
  auto path = l.proof->file(l.root, kJava);
  if (!path) return std::unexpected(path.error());
  // The executable check comes before check_java, which actually runs the file.
  if (auto ok = platform::executable(*path); !ok) return ok;
  if (auto ok = check_java(*path, l.seams.java_limit); !ok) return ok;
  l.java = *path;
  return {};
}

// 7.
Result verified_libraries(Launch& l) {
  for (const auto& a : l.manifest.libraries) {
    auto path = l.proof->file(l.root, a.path, a.sha256);
    if (!path) return std::unexpected(path.error());
    // Separates entries without a leading colon, which Java would read as an empty entry meaning
    // the current directory. Two libraries a and b give "a:b", in manifest order.
    if (!l.classpath.empty()) l.classpath += ':';
    l.classpath += path_text(*path);
  }
  return {};
}

// 8.
Result verified_mods_and_runtime(Launch& l) {
  // The paths are dropped here: mods and runtime artifacts only have to be found in the proof
  // under the manifest's hash, and do not join the classpath.
  for (const auto* list : {&l.manifest.mods, &l.manifest.runtimeArtifacts})
    for (const auto& a : *list)
      if (auto path = l.proof->file(l.root, a.path, a.sha256); !path) return std::unexpected(path.error());
  return {};
}

// 9. The game folder itself comes with the release.
Result folders(Launch& l) {
  std::error_code ec;
  fs::create_directories(l.root / kNatives, ec);
  if (ec) return std::unexpected(kCannotPrepareNatives);
  // The argument file of step 15 is created in this folder.
  fs::create_directories(l.root / kLogs, ec);
  if (ec) return std::unexpected(kCannotOpenLogs);
  return {};
}

// 10.
Result placeholder_table(Launch& l) {
  // Must follow step 7, since the table copies the finished classpath.
  l.table = placeholders(l.root, l.classpath, l.join_name);
  return {};
}

// 11.
Result memory(Launch& l) {
  auto s = settings::load();
  if (!s) return std::unexpected(s.error());
  l.settings = *s;
  // The range is checked before build_command turns the number into the -Xmx option.
  return settings::validate_memory(l.settings.memoryGb);
}

// 12. The quick pass succeeded: recorded on this start's attempt, if it has one.
Result attempt_copy(Launch& l) {
  // The shared pointer copied here keeps this attempt alive even if a later start replaces the one
  // in the runtime. The event is written under the same lock as the runtime's other attempt
  // events.
  std::lock_guard lock(l.runtime.attempt_mu);
  l.attempt = l.runtime.attempt;
  if (l.attempt) l.attempt->event(telemetry::kUpdateReady, telemetry::kOk, 0);
  return {};
}

// 13-14.
Result build_command(Launch& l) {
  std::optional<std::string> attempt_id;
  if (l.attempt) attempt_id = l.attempt->id;
  // The sign-in is passed without being moved, because spawn still has to hand it to run_game.
  CommandInputs inputs{l.settings.memoryGb, l.settings.width, l.settings.height, l.settings.diagnosticsEnabled,
                       std::move(attempt_id), l.sign_in};
  auto args = command_line(l.manifest, l.table, inputs);
  if (!args) return std::unexpected(args.error());
  l.args = std::move(*args);
  return {};
}

// 15.
Result argument_file(Launch& l) {
  // One reading serves both the file name and run_game: a time of 1700 gives "launch-1700.args".
  l.time = l.seams.clock ? l.seams.clock() : wall_clock_ms();
  l.argfile = l.root / kLogs / ("launch-" + std::to_string(l.time) + ".args");
  return write_argfile(l.argfile, l.args);
}

constexpr Result (*kSteps[])(Launch&) = {
    copy_account,  create_data_root, take_instance_lock, quick_update_pass, verified_manifest,
    verified_java, verified_libraries, verified_mods_and_runtime, folders, placeholder_table,
    memory,        attempt_copy,       build_command,      argument_file,
};

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(kBadManifest);
  auto f = json::fields(*value, kManifestSpec);
  if (!f) return std::unexpected(kBadManifest);
  Manifest m;
  // The fields are all converted first and tested together below, so a wrong type in one gives the
  // same kBadManifest text as broken JSON.
  auto schema = json::as_uint<std::uint32_t>(*(*f)[0]);
  auto mc = text((*f)[1]);
  auto neo = text((*f)[2]);
  auto main_class = text((*f)[3]);
  auto libraries = artifacts((*f)[4]);
  auto mods = artifacts((*f)[5]);
  auto runtime = artifacts((*f)[6]);
  auto jvm = texts((*f)[7]);
  auto game = texts((*f)[8]);
  auto logging = text((*f)[9]);
  if (!schema || !mc || !neo || !main_class || !libraries || !mods || !runtime || !jvm || !game || !logging)
    return std::unexpected(kBadManifest);
  return Manifest{*schema, *mc, *neo, *main_class, *libraries, *mods, *runtime, *jvm, *game, *logging};
}

// The four values must match exactly, so a newer version is refused just as an older one is.
std::expected<void, std::string> check_manifest(const Manifest& m) {
  if (m.schemaVersion != kSchemaVersion || m.minecraftVersion != kMinecraftVersion ||
      m.neoForgeVersion != kNeoForgeVersion || m.mainClass != kMainClass)
    return std::unexpected(kIncompatibleManifest);
  return {};
}

std::expected<void, std::string> check_java(const fs::path& java, std::chrono::milliseconds limit) {
  support::process::Options options;
  options.program = java.string();
  options.args = {"-version"};
  options.unset_env = {std::begin(kRemovedVariables), std::end(kRemovedVariables)};
  // A process that cannot be run gives kJavaNotStarted. One that times out, exits with failure or
  // lacks the version mark gives kJava21Required; the mark is sought in the error stream because
  // that is where java -version prints.
  auto run = support::process::capture(std::move(options), limit);
  if (!run) return std::unexpected(kJavaNotStarted);
  // A run stopped at its limit has not shown a Java 21 either.
  if (!run->exit || !run->exit->success() ||
      support::text::lossy_utf8(run->err).find(kVersionMark) == std::string::npos)
    return std::unexpected(kJava21Required);
  return {};
}

std::string path_text(const fs::path& path) { return support::text::lossy_utf8(path.native()); }

// The UUID is derived from the same join name that fills auth_player_name, so the two must change
// together. The token is a constant, so no session credential enters the command line through this
// table.
Placeholders placeholders(const fs::path& root, const std::string& classpath, const std::string& join_name) {
  return {
      {"classpath", classpath},
      {"classpath_separator", ":"},
      {"library_directory", path_text(root / kLibraries)},
      {"natives_directory", path_text(root / kNatives)},
      {"game_directory", path_text(root / kGameFolder)},
      {"assets_root", path_text(root / kAssets)},
      {"assets_index_name", "17"},
      {"launcher_name", "Brantover"},
      {"launcher_version", std::string(config::version)},
      {"version_name", std::string(kVersionName)},
      {"version_type", "release"},
      {"auth_player_name", join_name},
      {"auth_uuid", offline_uuid(join_name)},
      {"auth_access_token", "0"},
      {"clientid", "0"},
      {"auth_xuid", "0"},
      {"user_type", "legacy"},
  };
}

std::expected<std::string, std::string> replace(std::string_view argument, const Placeholders& table) {
  return replace(argument, table, kArgfileLimit);
}

std::expected<std::string, std::string> replace(std::string_view argument, const Placeholders& table,
                                                std::size_t limit) {
  std::string s(argument);
  if (s.size() > limit) return std::unexpected(kBadArgument);
  // Entries are applied one after another to the growing text, so a value containing the
  // placeholder of a later entry would be expanded too.
  for (const auto& [key, value] : table) {
    const std::string pattern = "${" + key + "}";
    // The size is known before any copy is made, so a refusal costs no memory.
    std::size_t hits = 0;
    for (std::size_t at = s.find(pattern); at != std::string::npos; at = s.find(pattern, at + pattern.size())) ++hits;
    if (hits == 0) continue;
    // The text never exceeds the limit at this point, so the subtraction cannot wrap, and dividing
    // avoids an overflowing product. With limit 100, text 40, pattern 10 and value 30, the room is
    // 60 / 20 = 3 hits: three end at exactly 100, a fourth is refused.
    if (value.size() > pattern.size() && hits > (limit - s.size()) / (value.size() - pattern.size()))
      return std::unexpected(kBadArgument);
    s = replace_all(std::move(s), pattern, value);
  }
  // Tested after replacement, so text brought in by a value is covered as well. A remaining "${"
  // means a placeholder the table could not fill.
  if (s.find("${") != std::string::npos || support::ascii::lower(s).find("tlauncher") != std::string::npos ||
      s.starts_with("-javaagent"))
    return std::unexpected(kForbiddenMetadata);
  return s;
}

std::expected<std::string, std::string> argfile_quote(std::string_view argument) {
  // The explicit length 3 keeps the leading NUL in the set; without it the literal would end there
  // and nothing would be refused.
  if (argument.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return std::unexpected(kBadArgument);
  // Backslashes are doubled first; in the other order, those added before quotes would be doubled
  // too. The text a"b becomes "a\"b".
  std::string quoted = replace_all(replace_all(std::string(argument), "\\", "\\\\"), "\"", "\\\"");
  return "\"" + quoted + "\"";
}

// Must stay in step with argfile_quote and the newline write_argfile adds: a"b has 3 characters, 1
// escape and 3 extra, so 7 bytes.
std::size_t argfile_line_size(std::string_view argument) {
  const auto escaped = std::count_if(argument.begin(), argument.end(), [](char c) { return c == '\\' || c == '"'; });
  return argument.size() + static_cast<std::size_t>(escaped) + 3;  // two quotes and "\n"
}

std::expected<std::vector<std::string>, std::string> command_line(const Manifest& m, const Placeholders& table,
                                                                  const CommandInputs& in) {
  const std::string width = std::to_string(in.width), height = std::to_string(in.height);
  // The window size comes last; its room is kept from the start. Removals only shrink.
  std::size_t used = 0;
  // For 1280 by 720 this reserves 10 + 7 + 11 + 6 = 34 bytes.
  for (std::string_view a : {std::string_view("--width"), std::string_view(width), std::string_view("--height"),
                             std::string_view(height)})
    used += argfile_line_size(a);
  std::vector<std::string> args;
  auto push = [&](std::string arg) -> std::expected<void, std::string> {
    used += argfile_line_size(arg);
    if (used > kArgfileLimit) return std::unexpected(kBadArgument);
    args.push_back(std::move(arg));
    return {};
  };
  auto add = [&](std::string_view raw) -> std::expected<void, std::string> {
    // The limit is the room still left. It cannot wrap, because the fixed options have been pushed
    // before the first add, and a successful push leaves the total within the limit. Quotes and
    // escapes are counted only afterwards, in push.
    auto r = replace(raw, table, kArgfileLimit - used);
    if (!r) return std::unexpected(r.error());
    return push(std::move(*r));
  };
  // These options skip placeholder replacement and its checks. On macOS, -XstartOnFirstThread runs
  // the main class on the process's first thread, which window handling there requires.
  std::vector<std::string> fixed{"-Xms1G", "-Xmx" + std::to_string(in.memoryGb) + "G", "-XstartOnFirstThread"};
  if (in.attempt) fixed.push_back("-Dbrnt.launchAttempt=" + *in.attempt);
  if (!in.diagnosticsEnabled) fixed.push_back("-Dbrnt.telemetry.disabled=true");
  if (in.server) {
    fixed.push_back("-Dbrantover.game.tlsHost=" + in.server->tls_host);
    fixed.push_back("-Dbrantover.game.tlsPort=" + std::to_string(in.server->port));
  }
  for (auto& a : fixed)
    if (auto ok = push(std::move(a)); !ok) return std::unexpected(ok.error());
  for (const auto& a : m.jvm)
    if (auto ok = add(a); !ok) return std::unexpected(ok.error());
  // Still a JVM option, so it must precede the main class; Java hands what follows that class to
  // the game.
  if (auto ok = add(m.logging); !ok) return std::unexpected(ok.error());
  if (auto ok = push(m.mainClass); !ok) return std::unexpected(ok.error());
  for (const auto& a : m.game)
    if (auto ok = add(a); !ok) return std::unexpected(ok.error());
  window_size(args, in.width, in.height);
  return args;
}

void window_size(std::vector<std::string>& args, std::uint16_t width, std::uint16_t height) {
  // One pass for each flag, the first before the second: a flag takes the element after
  // it, whatever that is.
  for (std::string_view flag : {std::string_view("--width"), std::string_view("--height")}) {
    // Compacts in place, with `kept` as the next write position. For "--width", "--height", "5"
    // the first pass drops the first two elements, and "5" stays because the second pass finds no
    // flag.
    auto kept = args.begin();
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (*it == flag) {
        // A flag in last place has no value to skip; leaving the loop without advancing `kept`
        // lets the erase remove it.
        if (std::next(it) == args.end()) break;
        ++it;
        continue;
      }
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    args.erase(kept, args.end());
  }
  args.insert(args.end(), {"--width", std::to_string(width), "--height", std::to_string(height)});
}

std::expected<void, std::string> write_argfile(const fs::path& path, const std::vector<std::string>& args) {
  // Mode "w" empties an existing file, and "e" closes the descriptor on exec so a child process
  // does not inherit it. On an early return the deleter closes the file, leaving what was written
  // so far.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wbe"), std::fclose);
  if (!file) return std::unexpected(kCannotCreateArgfile);
  for (const auto& arg : args) {
    auto quoted = argfile_quote(arg);
    if (!quoted) return std::unexpected(quoted.error());
    quoted->push_back('\n');
    if (std::fwrite(quoted->data(), 1, quoted->size(), file.get()) != quoted->size())
      return std::unexpected(kCannotWriteArgfile);
  }
  // Releasing first prevents a second close by the deleter. The result matters because buffered
  // bytes may reach the disk only here, so a write error can first show up now.
  if (std::fclose(file.release()) != 0) return std::unexpected(kCannotWriteArgfile);
  return {};
}

LaunchSeams production_launch_seams() {
  LaunchSeams seams;
  seams.lock = [](const fs::path& root) -> std::expected<support::Fd, std::string> {
    auto lock = instance_lock(root);
    // Tells a lock held elsewhere from one that could not be made, so the player gets a different
    // text for each.
    if (!lock) return std::unexpected(lock.error().busy() ? kLockBusy : kCannotLock);
    return std::move(*lock);
  };
  seams.retain = game_lock::retain;
  seams.pass = [](const fs::path& root, update::SharedProgress& progress)
      -> std::expected<update::cache::Proof, std::string> {
    auto release = update::production_settings();
    if (!release) return std::unexpected(release.error());
    return update::prepare(root, *release, progress, false);
  };
  return seams;
}

std::expected<GameStatus, std::string> spawn(GameRuntime& runtime, std::string join_name,
                                             std::optional<SignIn> sign_in, const LaunchSeams& seams) {
  Launch l(runtime, std::move(join_name), std::move(sign_in), seams);
  for (auto step : kSteps)
    if (auto ok = step(l); !ok) return std::unexpected(ok.error());  // the lock closes with `l`
  // Releasing the descriptor into a new Fd moves ownership to run_game; otherwise the lock would
  // close when `l` is destroyed at return.
  return run_game(runtime,
                  Prepared{l.root, l.java, l.argfile, l.time, support::Fd(l.lock.release()), l.attempt,
                           std::move(l.sign_in), l.account},
                  seams);
}

// The context goes to the game's output reader, which answers the sign-in requests with
// it one at a time.
std::expected<GameStatus, std::string> GameRuntime::spawn(std::string join_name, game_session::Context context) {
  // Host and port are read before the next statement moves the context away.
  SignIn sign_in{context.tls_host, context.port, {}};
  // The shared pointer lets copies of the callback use one context, which lives as long as the
  // last of them.
  sign_in.respond = [held = std::make_shared<game_session::Context>(std::move(context))](
                        std::string_view line, int game_stdin) { return held->respond(line, game_stdin); };
  return game::spawn(*this, std::move(join_name), std::move(sign_in));
}

}  // namespace game
