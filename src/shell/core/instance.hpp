// The single-instance guard: a Unix socket named from the application identifier in a
// folder only this user can reach. The first launcher listens on it; a later start
// hands its arguments and working folder over and ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell::instance {

struct Request {
  std::vector<std::string> args;
  std::string cwd;
};

// Called on the listener's thread for each later start.
using Callback = std::function<void(Request)>;

// $XDG_RUNTIME_DIR when it is a folder of this user, else /tmp/<identifier>-<uid>
// (created 0700, refused when it is not this user's private folder).
std::expected<std::filesystem::path, std::string> socket_path(std::string_view identifier);

// The lock file beside the socket: held from the first connect to the listen, so a start
// never finds a socket that is bound but not yet listening and takes it for stale.
std::filesystem::path lock_path(const std::filesystem::path& socket);

enum class Role {
  Primary,    // no launcher was running: this one listens for later starts
  Secondary,  // handed over to the running launcher; this process should end
  Standalone  // the channel exists but failed: run without listening
};

class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Finds the running launcher or becomes it. A stale socket of a launcher that died
  // is taken over.
  static std::unique_ptr<Guard> acquire(const std::filesystem::path& socket, const Request& self,
                                        Callback on_request);
  Role role() const { return role_; }

 private:
  Guard() = default;
  void listen_loop();

  Role role_ = Role::Standalone;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Callback on_request_;
  std::unique_ptr<struct ListenerThread> thread_;
};

}  // namespace shell::instance
