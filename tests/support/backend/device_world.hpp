// The backend's device routes with a small model behind them: registered devices,
// their polling and trust state, authentication, revocation, the player's profile and
// the game sessions issued for a capability. A test scripts the
// answers it needs (a status, a held reply) and reads back what was issued.
//
//   FakeBackend fake;
//   DeviceWorld world(fake);
//   ... begin ...;  world.trust_all();  ... poll ...
//   world.devices()[0].credential   // what the launcher must keep to itself
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/backend/fake_backend.hpp"

namespace testing_support {

struct WorldDevice {
  std::string id;
  std::string credential;
  std::string polling_token;
  std::string state = "PENDING";  // PENDING, TRUSTED, REFUSED
  bool revoked = false;
};

class DeviceWorld {
 public:
  explicit DeviceWorld(FakeBackend& fake, std::string username = "alice");

  void trust_all();
  std::vector<WorldDevice> devices() const;
  // Every credential, polling token, capability bearer and session secret issued so far.
  std::vector<std::string> issued_secrets() const;
  // The game profile of the world's player; the capability route issues it.
  std::string join_name() const;
  // Adds a trusted device (as if confirmed earlier) and returns it.
  WorldDevice add_trusted();
  // The capability bearers issued so far, in order.
  std::vector<std::string> capabilities() const;
  // The game sessions issued so far, in order.
  struct Session {
    std::string game_session_id;
    std::string secret;
  };
  std::vector<Session> sessions() const;

  // Scripted answers; unset means the model's own.
  struct Script {
    std::optional<Reply> register_reply = std::nullopt;     // in place of a new device
    std::optional<int> authenticate_status = std::nullopt;  // e.g. 403, 404, 500
    std::optional<int> revoke_status = std::nullopt;        // e.g. 500
    std::shared_ptr<Hold> register_hold = nullptr;          // the 201 waits for the test
    std::optional<std::string> skin_url = std::nullopt;     // the profile's skinUrl
    std::string profile_fields = "{}";                       // a JSON object's members added to the profile
    std::optional<Reply> profile_reply = std::nullopt;      // in place of the profile
    std::shared_ptr<Hold> profile_hold = nullptr;           // the profile waits for the test
    std::optional<Reply> capability_reply = std::nullopt;   // in place of a capability
    std::optional<Reply> session_reply = std::nullopt;      // in place of a game session
  };
  void script(const Script& script);

 private:
  struct State {
    std::mutex mu;
    std::string username;
    std::string platform_user_id;
    std::vector<WorldDevice> devices;
    std::vector<std::string> capabilities;
    std::vector<Session> sessions;
    Script script;
  };
  std::shared_ptr<State> state_;
};

// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string random_token();
// The bearer token of a request, or empty.
std::string bearer_of(const RecordedRequest& request);
// A game-session capability reply for `username` and `join_name`, with a fresh bearer.
std::string capability_body(const std::string& bearer, const std::string& username, const std::string& join_name,
                            const std::string& current_name);

// Adds the device routes to the demo world: a device confirms itself at its first poll,
// and the profile holds what the page shows of it and names `skin_url`.
void install_demo_devices(FakeBackend& fake, const std::string& skin_url);

}  // namespace testing_support
