// The update progress record shared by an update pass, its workers and the readers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace update {

struct Progress {
  std::string phase;  // empty before the first pass
  std::string message;
  std::optional<std::string> version;
  std::uint64_t checkedFiles = 0;
  std::uint64_t totalFiles = 0;
  std::uint64_t completedFiles = 0;
  std::uint64_t changedFiles = 0;
  std::uint64_t downloadedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t cachedFiles = 0;
  std::uint64_t verifiedBytes = 0;
};

// One mutex around the record; holders keep it only for a copy or a few updates.
struct SharedProgress {
  mutable std::mutex mu;
  Progress value;

  Progress snapshot() const {
    std::lock_guard lock(mu);
    return value;
  }

  // One short change of several fields under the lock; never call I/O inside.
  template <typename F>
  void update(F&& change) {
    std::lock_guard lock(mu);
    change(value);
  }
};

using ProgressCell = std::shared_ptr<SharedProgress>;

// Replaces phase and message; version and counters keep their values.
void phase(SharedProgress& progress, const std::string& phase, const std::string& message);

support::json::Value to_json(const Progress& p);

}  // namespace update
