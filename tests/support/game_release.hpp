// A game release that launches: launch.json naming its libraries, mods and runtime
// artifacts by hash, the fake Java as runtime/java-21/bin/java and a seed in the game
// folder. Used by the launch tests and the demo backend.
#pragma once

#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/release_factory.hpp"

namespace testing_support {

// The fake Java program of this build tree.
std::string fake_java_path();

// The launch manifest of game_files(), before any test edits it.
support::json::Value launch_manifest();

// Every file of the release, with `launch` as launch.json.
std::vector<ReleaseFile> game_files(const support::json::Value& launch = launch_manifest());

class FakeBackend;

// The release of game_files() with its objects on `fake`, whose address is `origin`
// ("http://127.0.0.1:port"), signed with the test key.
void install_demo_release(FakeBackend& fake, const std::string& origin);

}  // namespace testing_support
