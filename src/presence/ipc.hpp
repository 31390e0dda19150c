// Our small client of the chat client's rich-presence channel: a local stream socket
// carrying frames of a little-endian opcode and length followed by a JSON text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.hpp"
#include "support/json.hpp"

namespace presence::ipc {

inline constexpr std::uint32_t kHandshake = 0;
inline constexpr std::uint32_t kFrame = 1;
inline constexpr std::uint32_t kClose = 2;
inline constexpr std::size_t kMaxFrame = 64 * 1024;  // the replies we expect are far smaller
inline constexpr std::string_view kSocketName = "discord-ipc-";
inline constexpr int kSocketSlots = 10;
// Beside each folder itself, where sandboxed installations put the socket.
inline constexpr std::string_view kSandboxFolders[] = {"app/com.discordapp.Discord", "snap.discord"};

struct Frame {
  std::uint32_t opcode = 0;
  support::json::Value body;
};

// Folders where the chat client keeps its socket: the per-user runtime folder, the
// temporary folders the environment names (where the client puts it on macOS), /tmp.
std::vector<std::filesystem::path> default_folders();

// Encodes one frame: opcode and length, both 32-bit little-endian, then the text.
std::string encode(std::uint32_t opcode, std::string_view text);

class Client {
 public:
  // Tries the sockets of `folders` in order; the first one that a process of this user
  // answers with a READY handshake wins. Every send and receive is bounded by `timeout`.
  static std::expected<Client, std::string> connect(std::string_view client_id,
                                                    std::span<const std::filesystem::path> folders,
                                                    std::chrono::milliseconds timeout);

  std::expected<void, std::string> set_activity(const support::json::Value& activity);
  std::expected<void, std::string> clear_activity();
  // One reply frame, or an error when none is whole within the time-out.
  std::expected<Frame, std::string> receive();
  // Sends the close frame and closes the socket; errors are dropped.
  void close();

 private:
  Client(std::unique_ptr<support::Fd> fd, std::chrono::milliseconds timeout);
  std::expected<void, std::string> send(std::uint32_t opcode, const support::json::Value& body);
  std::expected<void, std::string> command(const support::json::Value* activity);

  std::unique_ptr<support::Fd> fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace presence::ipc
