/*
 * Sets phase and message under a single lock, so a snapshot cannot pair a new phase with an old
 * message, and turns an unlocked copy into JSON.
 */
#include "update/progress.hpp"

namespace update {

void phase(SharedProgress& progress, const std::string& phase, const std::string& message) {
  std::lock_guard lock(progress.mu);
  progress.value.phase = phase;
  progress.value.message = message;
}

support::json::Value to_json(const Progress& p) {
  support::json::Value v = support::json::Value::object();
  v["phase"] = p.phase;
  // An unknown version is written as null, so readers find the key either way.
  v["version"] = p.version ? support::json::Value(*p.version) : support::json::Value(nullptr);
  v["checkedFiles"] = p.checkedFiles;
  v["totalFiles"] = p.totalFiles;
  v["completedFiles"] = p.completedFiles;
  v["changedFiles"] = p.changedFiles;
  v["downloadedBytes"] = p.downloadedBytes;
  v["totalBytes"] = p.totalBytes;
  v["message"] = p.message;
  v["cachedFiles"] = p.cachedFiles;
  v["verifiedBytes"] = p.verifiedBytes;
  return v;
}

}  // namespace update
