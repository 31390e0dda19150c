// The outbox's records and the trusted-device check that every telemetry step starts
// from; shared by the writer, the upload and the survey.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace telemetry {

struct Event {
  std::string id;
  std::string attemptId;
  std::string type;
  std::string code;
  std::int64_t value = 0;
  std::uint64_t elapsedMs = 0;
  std::uint64_t occurredAtMs = 0;
  std::string version;
};

struct Envelope {
  std::string deviceId;
  Event event;
};

// The eight keys in their fixed order.
support::json::Value to_json(const Event& event);
// Compact JSON, `deviceId` then `event`.
std::string serialize(const Envelope& envelope);
// Every key required, each once; unknown keys are skipped.
std::optional<Envelope> parse_envelope(std::string_view bytes);

// The built-in backend's device record, when telemetry may use it: the base address
// passes its check, the record is present, not given up, of this endpoint and well
// formed (its id goes into a path, its secret into a header). Also the parsed base.
struct Trusted {
  credential_store::StoredDevice record;
  support::url::Url base;
};
std::optional<Trusted> trusted_device();

}  // namespace telemetry
