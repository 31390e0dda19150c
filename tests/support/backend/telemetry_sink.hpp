// The backend's telemetry route: every batch it was sent, answered with a scripted
// reply (200 unless told otherwise), and a wait for the n-th batch.
//
//   FakeBackend fake;  fake.listen_http(...);
//   TelemetrySink sink(fake);
//   sink.answer(Reply::status_only(503));
//   ASSERT_TRUE(sink.wait_batches(2));
//   sink.batches()[1].event_ids
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/backend/fake_backend.hpp"
#include "support/json.hpp"

namespace testing_support {

struct TelemetryBatch {
  std::string device_id;  // from the path
  RecordedRequest request;
  support::json::Value body;  // null when the body was not JSON
  std::vector<std::string> event_ids;
};

class TelemetrySink {
 public:
  explicit TelemetrySink(FakeBackend& fake);

  // The reply to every batch from now on.
  void answer(Reply reply);
  std::vector<TelemetryBatch> batches() const;
  // False when fewer than `count` batches came within `limit`.
  bool wait_batches(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable arrived;
    Reply reply = Reply::status_only(200);
    std::vector<TelemetryBatch> batches;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
