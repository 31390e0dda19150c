// Telemetry: launch attempts, the outbox and its upload thread.
#pragma once

#include <atomic>

namespace telemetry {

// Makes sure the upload thread starts at most once per process.
extern std::atomic<bool> STARTED;

// Starts the upload thread unless it already runs; false when it could not be created.
bool start();

}  // namespace telemetry

#include <optional>
#include <string>

namespace telemetry {

// The pending survey ticket (the attempt id of a long session), if any.
std::optional<std::string> current_ticket();

}  // namespace telemetry
