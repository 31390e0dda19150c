// The post-session survey: whether one is due, and the answers as events of the
// session's attempt, at most once every seven days.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include "platform.hpp"
#include "settings.hpp"
#include "support/files.hpp"
#include "telemetry.hpp"
#include "telemetry/record.hpp"

namespace telemetry {
namespace fs = std::filesystem;

namespace {

// Long enough for "+" and twenty digits; anything longer does not parse anyway.
constexpr std::size_t kMarkerCap = 32;

// The last answer's time; 0 (due) when the marker is missing or not exactly a number.
std::uint64_t marker(const fs::path& root) {
  auto bytes = support::files::read(root / kSurveyMarker, kMarkerCap);
  if (!bytes) return 0;
  std::string_view text = *bytes;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void write_marker(std::uint64_t ms) {
  auto root = platform::data_root();
  if (!root) return;
  std::FILE* f = std::fopen((*root / kSurveyMarker).c_str(), "wb");
  if (!f) return;
  std::string digits = std::to_string(ms);
  (void)std::fwrite(digits.data(), 1, digits.size(), f);
  (void)std::fclose(f);
}

bool one_of(std::string_view answer, std::span<const std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), answer) != codes.end();
}

// Clears the slot only while it still holds this ticket: one stored meanwhile by an
// exiting game stays for the next survey.
void use_up(const Attempt& ticket) {
  std::lock_guard lock(SURVEY.mu);
  if (SURVEY.ticket && SURVEY.ticket->id == ticket.id) SURVEY.ticket.reset();
}

}  // namespace

std::optional<Attempt> current_ticket(const Clock& clock) {
  // 1.
  auto s = settings::load();
  if (!s || !s->diagnosticsEnabled) return std::nullopt;
  // 2.
  std::optional<Attempt> ticket;
  {
    std::lock_guard lock(SURVEY.mu);
    ticket = SURVEY.ticket;
  }
  if (!ticket) return std::nullopt;
  // 3-5.
  auto trusted = trusted_device();
  if (!trusted || trusted->record.deviceId != ticket->device_id) return std::nullopt;
  // 6-8.
  auto root = platform::data_root();
  if (!root) return std::nullopt;
  std::uint64_t at = clock.wall_now();
  std::uint64_t last = marker(*root);
  std::uint64_t age = at > last ? at - last : 0;
  if (age < kWeekMs) return std::nullopt;
  return ticket;
}

std::expected<void, std::string> telemetry_feedback(std::string_view reason, std::string_view interest,
                                                    const Clock& clock) {
  // 1.
  if (!one_of(reason, kReasons) || !one_of(interest, kInterests)) return std::unexpected(kBadAnswer);
  // 2-3.
  auto ticket = current_ticket(clock);
  if (!ticket) return {};
  use_up(*ticket);
  // 4-5.
  if (reason != kSkip) ticket->event(kSurveyReason, reason, 0);
  if (interest != kSkip) ticket->event(kSurveyInterest, interest, 0);
  // 6. In place, no flush; a failure only makes the next ticket due at once.
  write_marker(clock.wall_now());
  return {};
}

}  // namespace telemetry
