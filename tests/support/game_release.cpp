/*
 * Builds the files of a small release together with the launch manifest that names them by hash,
 * then signs the lot and publishes it on a fake backend. payload() is the common source: the
 * manifest hashes the same bytes that game_files() ships, so the two agree until a test edits one
 * of them.
 */
#include "support/game_release.hpp"

#include "support/backend/fake_backend.hpp"
#include "support/backend/objects.hpp"
#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

namespace json = support::json;

namespace {

// The order is fixed: launch_manifest() picks entries 0 to 3 by index, so a new file belongs after
// them. The last entry, with mode "seed", is shipped but not named in the launch manifest.
const std::vector<ReleaseFile>& payload() {
  static const std::vector<ReleaseFile> files{
      {"libraries/cpw/bootstraplauncher.jar", "bootstrap launcher classes"},
      {"libraries/net/neoforge/loader.jar", "loader classes"},
      {"instances/alpha/mods/brantover-core.jar", "the server's mod"},
      {"runtime/java-21/lib/modules", "runtime modules"},
      {"instances/alpha/config/brantover.toml", "server = \"alpha\"\n", "seed"},
  };
  return files;
}

json::Value artifact(const ReleaseFile& f) {
  json::Value a = json::Value::object();
  a["path"] = f.path;
  a["sha256"] = support::crypto::sha256_hex(f.bytes);
  return a;
}

}  // namespace

std::string fake_java_path() { return std::string(BRANTOVER_BUILD_DIR) + "/fake-java"; }

json::Value launch_manifest() {
  const auto& p = payload();
  json::Value m = json::Value::object();
  m["schemaVersion"] = 1;
  m["minecraftVersion"] = "1.21.1";
  m["neoForgeVersion"] = "21.1.251";
  m["mainClass"] = "cpw.mods.bootstraplauncher.BootstrapLauncher";
  m["libraries"] = json::Value::array({artifact(p[0]), artifact(p[1])});
  m["mods"] = json::Value::array({artifact(p[2])});
  m["runtimeArtifacts"] = json::Value::array({artifact(p[3])});
  // The `${...}` parts stay as plain text here; nothing in this function fills them in.
  m["jvm"] = json::Value::array({"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"});
  m["game"] = json::Value::array({"--username", "${auth_player_name}", "--uuid", "${auth_uuid}", "--gameDir",
                                  "${game_directory}", "--width", "854", "--height", "480"});
  m["logging"] = "-Dlog4j.configurationFile=${game_directory}/log4j2.xml";
  return m;
}

std::vector<ReleaseFile> game_files(const json::Value& launch) {
  // Reads the fake Java from the build tree on each call, so that program must have been built
  // first.
  std::vector<ReleaseFile> files{{"launch.json", json::dump(launch)},
                                 {"runtime/java-21/bin/java", read_file(fake_java_path())}};
  files.insert(files.end(), payload().begin(), payload().end());
  return files;
}

void install_demo_release(FakeBackend& fake, const std::string& origin) {
  auto files = game_files();
  // One file large enough for the download to show its progress.
  files.push_back({"libraries/demo/demo-library.jar", pattern_bytes(8 * 1024 * 1024, 7)});
  Release release = make_release(origin, files, "alpha-demo-1");
  ObjectStore objects;  // its state lives on in the route
  // Objects are keyed by hash, so files with equal bytes are added once.
  for (const auto& [sha, bytes] : release.objects) objects.add(bytes);
  objects.serve(fake);
  fake.reply("GET", "/" + std::string(kReleaseChannelPath), Reply::json(200, release.envelope_bytes()));
}

}  // namespace testing_support
