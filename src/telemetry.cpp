/*
 * Records the events of a launch attempt, each as its own JSON file in the outbox folder, and
 * reads such records back. An attempt begins only with a trusted device and carries that device's
 * id and its start time into every later event. When the process ends, a long enough session is
 * copied into the shared survey slot. `IO` guards the folder and `SURVEY.mu` the slot; the code
 * here takes them one after the other, not nested.
 */
#include "telemetry.hpp"

#include <array>
#include <limits>
#include <system_error>

#include "account.hpp"
#include "build_settings.hpp"
#include "device.hpp"
#include "platform.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "telemetry/record.hpp"

namespace telemetry {
namespace fs = std::filesystem;
namespace json = support::json;

std::mutex IO;
SurveySlot SURVEY;

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the cast alone would turn into a
  // huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::steady_clock::time_point Clock::steady_now() const {
  // Calling an empty std::function would throw, hence the test first.
  return steady ? steady() : std::chrono::steady_clock::now();
}

std::uint64_t Clock::wall_now() const { return wall_ms ? wall_ms() : now(); }

std::optional<fs::path> directory() {
  auto root = platform::data_root();
  if (!root) return std::nullopt;
  return *root / kOutboxFolder;
}

// ---- records ----

json::Value to_json(const Event& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["attemptId"] = e.attemptId;
  v["type"] = e.type;
  v["code"] = e.code;
  v["value"] = e.value;
  v["elapsedMs"] = e.elapsedMs;
  v["occurredAtMs"] = e.occurredAtMs;
  v["version"] = e.version;
  return v;
}

std::string serialize(const Envelope& envelope) {
  json::Value v = json::Value::object();
  v["deviceId"] = envelope.deviceId;
  v["event"] = to_json(envelope.event);
  return json::dump(v);
}

namespace {

constexpr std::array<json::Field, 2> kEnvelopeFields{{{"deviceId"}, {"event"}}};
constexpr json::RecordSpec kEnvelopeSpec{"Envelope", kEnvelopeFields, 0, json::Unknown::Skip};
// The order here fixes the indices used in `event_of`; change both together.
constexpr std::array<json::Field, 8> kEventFields{{
    {"id"}, {"attemptId"}, {"type"}, {"code"}, {"value"}, {"elapsedMs"}, {"occurredAtMs"}, {"version"},
}};
constexpr json::RecordSpec kEventSpec{"Event", kEventFields, 0, json::Unknown::Skip};

std::optional<Event> event_of(const json::Value& v) {
  auto f = json::fields(v, kEventSpec);
  if (!f) return std::nullopt;
  auto id = json::as_string(*(*f)[0]);
  auto attempt = json::as_string(*(*f)[1]);
  auto type = json::as_string(*(*f)[2]);
  auto code = json::as_string(*(*f)[3]);
  auto value = json::as_int(*(*f)[4]);
  auto elapsed = json::as_uint<std::uint64_t>(*(*f)[5]);
  auto occurred = json::as_uint<std::uint64_t>(*(*f)[6]);
  auto version = json::as_string(*(*f)[7]);
  // One member of the wrong type or range discards the whole event.
  if (!id || !attempt || !type || !code || !value || !elapsed || !occurred || !version) return std::nullopt;
  return Event{*id, *attempt, *type, *code, *value, *elapsed, *occurred, *version};
}

}  // namespace

std::optional<Envelope> parse_envelope(std::string_view bytes) {
  auto doc = json::parse(bytes, json::Duplicates::Refuse);
  if (!doc) return std::nullopt;
  auto f = json::fields(*doc, kEnvelopeSpec);
  if (!f) return std::nullopt;
  auto device = json::as_string(*(*f)[0]);
  auto event = event_of(*(*f)[1]);
  if (!device || !event) return std::nullopt;
  return Envelope{std::move(*device), std::move(*event)};
}

std::optional<Trusted> trusted_device() {
  auto base = account::base_url(config::api_base);
  if (!base) return std::nullopt;
  // The same canonical text selects the stored record and is then checked against it.
  const std::string endpoint = base->text();
  auto stored = credential_store::keychain::read(credential_store::target(endpoint));
  // Two levels: the read may fail, or succeed and find no record.
  if (!stored || !*stored) return std::nullopt;
  if ((*stored)->revokePending || !device::valid_stored(**stored, endpoint)) return std::nullopt;
  return Trusted{std::move(**stored), std::move(*base)};
}

// ---- attempts and the outbox writer ----

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point at) {
  // Equal or reversed times give 0, so the cast below gets no negative number.
  if (at <= started) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
  return static_cast<std::uint64_t>(ms) > kWeekMs ? kWeekMs : static_cast<std::uint64_t>(ms);
}

// Fewer than 256 entries of any kind; a listing that fails part-way counts as failed.
bool room_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::size_t count = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (++count >= kMaxEntries) return false;
  return !ec;
}

// The 20-digit time prefix of a final name: the names sort in the order they were given.
std::string final_name(std::uint64_t ms, std::string_view event_id) {
  std::string digits = std::to_string(ms);
  // The largest 64-bit value has 20 digits, so the subtraction cannot wrap. 1700000000000 has 13
  // digits and gets seven zeros in front; without them, text order would differ from time order.
  return std::string(20 - digits.size(), '0') + digits + "-" + std::string(event_id) + ".json";
}

}  // namespace

std::optional<Attempt> Attempt::begin(bool diagnostics, Clock clock) {
  if (!diagnostics) return std::nullopt;
  auto trusted = trusted_device();
  if (!trusted) return std::nullopt;
  // Braced initialisers run left to right, so the start time is read before `clock` is moved from;
  // keep that order.
  Attempt attempt{support::uuid::v4(), trusted->record.deviceId, clock.steady_now(), std::move(clock)};
  // The attempt is returned even if this first event is dropped.
  attempt.event(kLaunchClick, kOk, 0);
  return attempt;
}

void Attempt::event(std::string_view type, std::string_view code, std::int64_t value) const {
  // 1-2.
  auto folder = directory();
  if (!folder) return;
  // Held from the count to the rename: otherwise two threads could both see 255 entries and both
  // add a file.
  std::lock_guard lock(IO);
  // 3-4.
  std::error_code ec;
  fs::create_directories(*folder, ec);
  // A full outbox drops the new event and keeps the older ones.
  if (ec || !room_in(*folder)) return;
  // 5.
  Envelope envelope{device_id,
                    Event{support::uuid::v4(), id, std::string(type), std::string(code), value,
                          elapsed_ms(started, clock.steady_now()), clock.wall_now(), std::string(config::version)}};
  std::string bytes;
  // A serialisation failure ends here, before any file is written, and does not reach the caller.
  try {
    bytes = serialize(envelope);
  } catch (const std::exception&) {
    return;
  }
  // 6-7. Written under a temporary name and renamed in one step, so the upload never
  // sees half an event; a failed rename takes the temporary file with it.
  const std::string& event_id = envelope.event.id;
  (void)support::files::replace(*folder / (event_id + ".tmp"), *folder / final_name(clock.wall_now(), event_id),
                                bytes);
}

void Attempt::ended(std::optional<int> exit_code) const {
  // No exit code is recorded as unknown with value 0, and code 0 as OK; a code of 3 gives abnormal
  // with value 3.
  if (!exit_code) event(kProcessExit, kUnknown, 0);
  else if (*exit_code == 0) event(kProcessExit, kOk, 0);
  else event(kProcessExit, kAbnormal, *exit_code);

  // Measured from the start of the attempt, not of the process. Exactly 600 seconds qualifies; a
  // shorter session leaves an earlier ticket in place.
  if (clock.steady_now() - started < kSurveySession) return;
  std::lock_guard lock(SURVEY.mu);
  // Replaces any ticket still waiting, so only the latest long session can be surveyed.
  SURVEY.ticket = *this;
}

}  // namespace telemetry
