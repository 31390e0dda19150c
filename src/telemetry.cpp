#include "telemetry.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace telemetry {

std::atomic<bool> STARTED{false};

namespace {

// One upload run; the outbox upload fills this in.
void upload_once() {}

[[noreturn]] void loop() {
  for (;;) {
    upload_once();
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace

bool start() {
  if (STARTED.exchange(true)) return true;
  try {
    std::thread(loop).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace telemetry

namespace telemetry {

std::optional<std::string> current_ticket() { return std::nullopt; }

}  // namespace telemetry
