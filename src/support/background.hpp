// One job on a thread of its own, for work that may overlap the caller's. get() takes
// its result and the destructor waits for it. When no thread can be started the job
// runs inside get() instead, so a caller has one path either way.
#pragma once

#include <future>
#include <system_error>
#include <utility>

namespace support {

template <class T>
class Background {
 public:
  Background() = default;
  // `job` must not throw; it is copied, so a failed start can still run it in place.
  template <class Job>
  explicit Background(const Job& job) {
    try {
      future_ = std::async(std::launch::async, job);
    } catch (const std::system_error&) {
      future_ = std::async(std::launch::deferred, job);
    }
  }
  bool started() const { return future_.valid(); }
  T get() { return future_.get(); }
  void wait() const {
    if (future_.valid()) future_.wait();
  }

 private:
  std::future<T> future_;
};

}  // namespace support
