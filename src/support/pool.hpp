// A thread pool that never starves: a job that finds no idle worker gets a new one,
// up to a generous limit. Task bodies may block on the network, so a fixed-size pool
// could deadlock when every worker waits on work queued behind it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class Pool {
 public:
  explicit Pool(std::string name, std::size_t max_threads = 256);
  ~Pool();  // waits for queued and running jobs
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Jobs must not throw out; a throwing job is caught and dropped by the worker.
  // False when no worker can take the job (none could be started): the job is dropped
  // and the caller answers for it.
  bool post(std::function<void()> job);
  // Blocks until no job is queued or running.
  void wait_idle();

 private:
  void worker();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stop_ = false;
};

// The asynchronous runtime of the launcher: task commands run on `tasks`, long blocking
// work (update passes, game starts, probes) on `blocking`.
struct Runtime {
  // `blocking_threads` 0 gives a blocking pool that can start no worker, as when the
  // system refuses every new thread.
  explicit Runtime(std::size_t blocking_threads = 256) : blocking("runtime-blocking", blocking_threads) {}
  ~Runtime() { drain(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Waits until both pools are idle. A running task may still post to `blocking`, so the
  // tasks end first, while both pools stand.
  void drain() {
    tasks.wait_idle();
    blocking.wait_idle();
  }
  Pool tasks{"runtime-task"};
  Pool blocking;
};

}  // namespace support
