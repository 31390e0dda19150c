// A small, consistent backend world for running the launcher by hand (scripts/run) and
// for tests that want a backend that simply works.
#pragma once

#include "support/backend/fake_backend.hpp"

namespace testing_support {

// The news feed of the demo world: a JSON array of posts.
std::string demo_news();

// Adds the demo world's routes to `fake`.
void install_demo_world(FakeBackend& fake);

}  // namespace testing_support
