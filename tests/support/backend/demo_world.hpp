// A small, consistent backend world for running the launcher by hand (scripts/run) and
// for tests that want a backend that simply works.
#pragma once

#include <string>

#include "support/backend/fake_backend.hpp"

namespace testing_support {

// The news feed of the demo world: a JSON array of posts.
std::string demo_news();

// The demo player's skin: a 64x64 PNG with a face on the head's front.
std::string demo_skin();

// Adds the demo world's routes to `fake`, whose address is `origin` ("https://host:port"):
// news, server status, accounts and devices, telemetry, the launcher feed of this
// build's own version, and the player's skin at https://`texture_host`/texture/KEY.
void install_demo_world(FakeBackend& fake, const std::string& origin, const std::string& texture_host);

}  // namespace testing_support
