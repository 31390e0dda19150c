// A fake chat client on a local socket: answers the rich-presence handshake, replies
// to each activity as scripted and records every frame it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/json.hpp"

namespace testing_support {

class PresencePeer {
 public:
  enum class Reply { Ok, Error, Silent, Hangup };

  struct Received {
    int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
    std::uint32_t opcode = 0;
    support::json::Value body;  // null for the end of a connection
  };
  using Frames = std::vector<Received>;

  // Listens on `folder`/discord-ipc-0.
  explicit PresencePeer(const std::filesystem::path& folder);
  ~PresencePeer();
  PresencePeer(const PresencePeer&) = delete;
  PresencePeer& operator=(const PresencePeer&) = delete;

  // Replies to the next activity frames, in order; then Ok again.
  void script(std::vector<Reply> replies);
  // Answers the next handshakes with these bodies, in order (none: no answer at all);
  // then READY again.
  void script_handshakes(std::vector<std::optional<support::json::Value>> replies);
  Frames frames() const;
  // Waits until `done` holds for the frames so far; false after `limit`.
  bool wait_for(const std::function<bool(const Frames&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  static constexpr std::uint32_t kEnded = 0xffffffff;  // opcode recorded when a connection ends

 private:
  void serve();
  void accept_one();
  bool read_frames(int fd, int connection, std::string& buffer);
  void answer(int fd, int connection, std::uint32_t opcode, const support::json::Value& body, bool& keep);
  void record(int connection, std::uint32_t opcode, support::json::Value body);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int next_connection_ = 1;
  std::map<int, std::pair<int, std::string>> open_;  // fd -> connection number, unread bytes
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Frames frames_;
  std::deque<Reply> replies_;
  std::deque<std::optional<support::json::Value>> handshakes_;
  std::thread thread_;
};

// True when `frames` hold an activity frame (SET_ACTIVITY with an activity).
bool is_activity(const PresencePeer::Received& r);
// True for a SET_ACTIVITY frame without an activity: a clear.
bool is_clear(const PresencePeer::Received& r);

}  // namespace testing_support
