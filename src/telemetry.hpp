// Telemetry: launch attempts and their events in the outbox folder, the upload thread
// that empties it, and the post-session survey.
//
// Nothing here fails visibly: an event that cannot be written is dropped, a pass that
// cannot send leaves the outbox for the next one. Events are written synchronously by
// the thread that raises them, one at a time under `IO`; the upload thread reads only
// final ".json" files and never takes that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace telemetry {

inline constexpr const char* kOutboxFolder = ".telemetry-outbox";
inline constexpr const char* kSurveyMarker = "telemetry-survey-at";
inline constexpr const char* kBadAnswer = "Некорректный ответ";

inline constexpr std::string_view kLaunchClick = "LAUNCH_CLICK";
inline constexpr std::string_view kAuthReady = "AUTH_READY";
inline constexpr std::string_view kUpdateReady = "UPDATE_READY";
inline constexpr std::string_view kProcessStart = "PROCESS_START";
inline constexpr std::string_view kProcessExit = "PROCESS_EXIT";
inline constexpr std::string_view kLaunchFailed = "LAUNCH_FAILED";
inline constexpr std::string_view kSurveyReason = "SURVEY_REASON";
inline constexpr std::string_view kSurveyInterest = "SURVEY_INTEREST";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kAbnormal = "ABNORMAL";
inline constexpr std::string_view kUnknown = "UNKNOWN";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kSkip = "SKIP";

inline constexpr std::string_view kReasons[] = {"SKIP", "GOOD", "LAGS", "CONFUSING", "NO_GOAL", "OTHER"};
inline constexpr std::string_view kInterests[] = {"SKIP", "BUILD", "CITY", "INDUSTRY", "TRADE", "RAIL", "SOCIAL"};

inline constexpr std::size_t kMaxEntries = 256;        // outbox entries of any kind
inline constexpr std::uint64_t kWeekMs = 604'800'000;  // elapsed cap, event age, survey pause
inline constexpr std::chrono::seconds kSurveySession{600};

inline constexpr std::chrono::seconds kPause{5};
// The longest an idle upload thread waits on the outbox's watches before it looks again.
inline constexpr std::chrono::seconds kOutboxBackstop{300};
inline constexpr std::size_t kFilesPerPass = 256;
inline constexpr std::size_t kEventsPerPass = 32;
inline constexpr std::uint64_t kMaxFileBytes = 4096;
inline constexpr int kDeletingStatuses[] = {200, 400, 401, 403, 409};

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t now();

// Where telemetry reads the time; empty members mean the real clocks. Tests pass
// their own to reach the seven-day and ten-minute marks without waiting.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<std::uint64_t()> wall_ms;

  std::chrono::steady_clock::time_point steady_now() const;
  std::uint64_t wall_now() const;
};

// One launch attempt; copied freely (the game runtime keeps one, the survey ticket is
// another copy).
struct Attempt {
  std::string id;
  std::string device_id;
  std::chrono::steady_clock::time_point started;
  Clock clock;

  // A new attempt with its "LAUNCH_CLICK" recorded, while diagnostics are on and a
  // trusted device of the built-in backend exists; none otherwise.
  static std::optional<Attempt> begin(bool diagnostics, Clock clock = {});
  // Writes one outbox file; every problem drops the event silently.
  void event(std::string_view type, std::string_view code, std::int64_t value) const;
  // Records the process end (an exit code, or none after a signal) and leaves a session
  // of ten minutes or more behind as the survey ticket.
  void ended(std::optional<int> exit_code) const;
};

// Serialises every outbox write of the process, from the folder's creation to the rename.
extern std::mutex IO;

// The survey ticket: the attempt of the last session of ten minutes or more.
struct SurveySlot {
  std::mutex mu;
  std::optional<Attempt> ticket;
};
extern SurveySlot SURVEY;

// The data root joined with the outbox folder; none without a data root. Creates nothing.
std::optional<std::filesystem::path> directory();

// One upload pass: up to 32 events of the trusted device from the oldest outbox files,
// sent in one request; the batch is deleted on 200, 400, 401, 403 or 409. False when the
// pass ended before the request's outcome was judged.
bool flush(const Clock& clock = {});

// Returns once the outbox may hold an event to send: at once when it holds a final file or
// cannot be looked at or watched; while it is empty or missing, when something lands in it
// or the watches lose sight of the data root's path (a watched folder moved, deleted or
// unmounted), and at the latest after `backstop`: a folder above the data root that moves
// or a data root link pointed elsewhere tells the watches nothing. An empty outbox can
// only fill through a write, so the thread need not wake every pause to find it empty.
void await_outbox(std::chrono::milliseconds backstop = kOutboxBackstop);

// What the upload thread runs on; tests pass a clock, a sleeper that counts the pauses
// (returning false ends the thread) and a wait in place of `await_outbox`.
struct Loop {
  Clock clock;
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<void()> wait;
};
// One pass, the wait for something to send, then the pause, for as long as `sleep` says
// so (for ever with the defaults).
std::thread spawn(Loop loop = {});

// Makes sure the upload thread starts at most once per process.
extern std::atomic<bool> STARTED;

// Starts the upload thread unless it already runs; false when it could not be created.
bool start();

// A copy of the survey ticket when a survey is due: diagnostics on, the ticket's device
// still trusted, and the last answer at least seven days ago. Changes nothing.
std::optional<Attempt> current_ticket(const Clock& clock = {});

// Checks the two answers and, while a survey is due, records them as events of the
// ticket's attempt, uses the ticket up and writes the answer time to the marker.
std::expected<void, std::string> telemetry_feedback(std::string_view reason, std::string_view interest,
                                                    const Clock& clock = {});

}  // namespace telemetry
