/*
 * Registers a POST route on the fake backend that records each request with the event ids found in
 * its body, then returns the current reply. Handler and test share one mutex-guarded state, and
 * each recorded batch wakes the waiters.
 */
#include "support/backend/telemetry_sink.hpp"

namespace testing_support {
namespace json = support::json;

TelemetrySink::TelemetrySink(FakeBackend& fake) : state_(std::make_shared<State>()) {
  // The handler holds its own reference to the state, so the route still works after the sink is
  // gone.
  fake.route("POST", "/api/auth/devices/([^/]+)/telemetry", [state = state_](const RecordedRequest& r,
                                                                              const std::smatch& m) {
    TelemetryBatch batch{m[1].str(), r, nullptr, {}};
    if (auto body = json::parse(r.body)) batch.body = std::move(*body);
    // Events without a string id are skipped: ids "a", 7 and "b" leave "a" and "b".
    if (batch.body.is_object() && batch.body.contains("events") && batch.body["events"].is_array())
      for (const auto& e : batch.body["events"])
        if (e.is_object() && e.contains("id") && e["id"].is_string()) batch.event_ids.push_back(e["id"]);
    std::lock_guard lock(state->mu);
    state->batches.push_back(std::move(batch));
    state->arrived.notify_all();
    return state->reply;
  });
}

void TelemetrySink::answer(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->reply = std::move(reply);
}

std::vector<TelemetryBatch> TelemetrySink::batches() const {
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

bool TelemetrySink::wait_batches(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, limit, [&] { return state_->batches.size() >= count; });
}

}  // namespace testing_support
