/*
 * Runs queued jobs on threads started on demand, with `mu_` guarding the queue, the counts and the
 * thread list. post() queues a job and starts or wakes a worker; workers signal `idle_cv_` once
 * nothing is queued or running, which wait_idle() and the destructor wait for.
 */
#include "support/pool.hpp"

#include <pthread.h>

namespace support {

Pool::Pool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

Pool::~Pool() {
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Pool::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // A woken worker counts as idle until it runs again, so the queue's length is compared: two jobs
  // and one idle worker start another thread.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
      pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
      return true;
    } catch (const std::exception&) {
      // No new thread: a busy worker takes the job in turn, as at the limit.
    }
  }
  if (threads_.empty()) {  // nobody would ever run it
    // The lock was held since the push, so the last job is this one.
    jobs_.pop_back();
    return false;
  }
  wake_.notify_one();
  return true;
}

void Pool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void Pool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // Unlocked so that a job can itself post.
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace support
