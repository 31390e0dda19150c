// The backend's registration and password-login routes with a small model behind them,
// and the skin-texture host's route.
//
//   FakeBackend fake;
//   AccountWorld world(fake);           // knows the account alice / "correct horse"
//   ... register ...;  world.registrations()[0].polling_token
//   serve_texture(textures, key, skin_png(64, 64));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/backend/fake_backend.hpp"

namespace testing_support {

struct WorldRegistration {
  std::string id;  // lower-case UUID: only that spelling is found again
  std::string polling_token;
  std::string username;
  int restarts = 0;
};

class AccountWorld {
 public:
  explicit AccountWorld(FakeBackend& fake, std::string username = "alice", std::string password = "correct horse");

  std::vector<WorldRegistration> registrations() const;

 private:
  struct State {
    std::mutex mu;
    std::string username;
    std::string password;
    std::vector<WorldRegistration> registrations;
  };
  std::shared_ptr<State> state_;
};

// A skin file: the PNG signature and an IHDR header of the given size, padded with
// zeros to `size` bytes.
std::string skin_png(std::uint32_t width, std::uint32_t height, std::size_t size = 64);

// Serves `bytes` as image/png at /texture/<key>.
void serve_texture(FakeBackend& fake, const std::string& key, std::string bytes);

}  // namespace testing_support
