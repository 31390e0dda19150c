// The running game: its log, the process with three piped streams, and the three
// threads that go with it (standard-error copier, standard-output reader that hands
// sign-in requests to the sign-in hook, exit watcher).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "game.hpp"
#include "game/launch.hpp"
#include "support/fd.hpp"
#include "support/process.hpp"

namespace game {

inline constexpr const char* kCannotCreateLog = "Не удалось создать game log";
inline constexpr const char* kSignedOut = "Аккаунт отключён; запуск отменён";
inline constexpr const char* kCannotStartGame = "Не удалось запустить Minecraft; проверьте Java и logs";
inline constexpr const char* kNoGameOutput = "Не удалось открыть вывод игры";
inline constexpr const char* kNoGameInput = "Не удалось открыть канал входа";
inline constexpr const char* kGameRunning = "Minecraft запущен";
inline constexpr const char* kNoGameState = "Не удалось получить состояние Minecraft";
inline constexpr const char* kGameFailedHead = "Minecraft завершился с ошибкой (";
inline constexpr const char* kGameFailedTail = "). См. game log.";
inline constexpr const char* kGameStopped = "Minecraft остановлен";

inline constexpr std::string_view kSignInTag = game_session::kTag;
inline constexpr std::size_t kErrorChunk = 4096;
inline constexpr std::size_t kOutputBuffer = 8192;
inline constexpr std::size_t kLineLimit = 16384;

// The game log, shared by the two output threads; one write at a time.
struct GameLog {
  explicit GameLog(int fd) : file(fd) {}
  void write(std::string_view bytes);  // errors are ignored
  std::mutex mu;
  support::Fd file;
};

// Lines of a stream: bytes up to and including "\n", at most kLineLimit at a time (a
// longer line comes in pieces); what is pending at the end comes last.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next();

 private:
  int fd_;
  char buffer_[kOutputBuffer];
  std::size_t begin_ = 0, end_ = 0;
  bool done_ = false;
};

// What the second half of a launch starts from: the first half's results.
struct Prepared {
  std::filesystem::path root;
  std::filesystem::path java;
  std::filesystem::path argfile;
  std::uint64_t time = 0;  // the launch time, milliseconds
  support::Fd lock{-1};
  std::shared_ptr<telemetry::Attempt> attempt;
  std::optional<SignIn> sign_in;
  std::optional<std::string> account;  // the signed-in name when the launch began
};

// From the game log to the RUNNING status: starts the process and its threads.
std::expected<GameStatus, std::string> run_game(GameRuntime& runtime, Prepared prepared, const LaunchSeams& seams);

// The state and message of an ended game, as the exit watcher stores them; pid cleared,
// logPath kept.
void record_end(GameStatus& status, const std::expected<support::process::Exit, std::string>& exit);

void stderr_pump(std::shared_ptr<GameLog> log, support::Fd err);
// `launch` is the game's number in `status`: a sign-in error goes into the message only
// while the status still shows that game RUNNING.
void stdout_pump(std::shared_ptr<SharedStatus> status, std::uint64_t launch, std::optional<SignIn> sign_in,
                 support::Fd out, support::Fd in, std::shared_ptr<GameLog> log);
void exit_watch(support::process::Child child, std::shared_ptr<telemetry::Attempt> attempt,
                std::shared_ptr<SharedStatus> status, support::Fd lock, std::filesystem::path argfile);

}  // namespace game
