// The progress record's JSON form and its phase change.
#include <gtest/gtest.h>

#include "update/progress.hpp"

namespace {

TEST(Progress, EmptyRecordHasElevenKeysInOrder) {
  update::Progress p;
  // The text is compared, not the parsed value, so key order counts, and an unset version must
  // appear as null instead of being left out.
  EXPECT_EQ(support::json::dump(update::to_json(p)),
            R"({"phase":"","version":null,"checkedFiles":0,"totalFiles":0,"completedFiles":0,)"
            R"("changedFiles":0,"downloadedBytes":0,"totalBytes":0,"message":"","cachedFiles":0,"verifiedBytes":0})");
}

TEST(Progress, FilledRecordKeepsTheOrder) {
  update::SharedProgress shared;
  shared.update([](update::Progress& p) {
    // The counters all differ, so two swapped fields would show up in the output.
    p.version = "alpha-7";
    p.checkedFiles = 1;
    p.totalFiles = 2;
    p.completedFiles = 3;
    p.changedFiles = 4;
    // The largest unsigned 64-bit value: a signed conversion would print -1, and a double would
    // round it.
    p.downloadedBytes = 18446744073709551615ull;
    p.totalBytes = 6;
    p.cachedFiles = 7;
    p.verifiedBytes = 8;
  });
  update::phase(shared, "DOWNLOADING", "Параллельная загрузка · до 4 соединений");
  EXPECT_EQ(support::json::dump(update::to_json(shared.snapshot())),
            R"({"phase":"DOWNLOADING","version":"alpha-7","checkedFiles":1,"totalFiles":2,)"
            R"("completedFiles":3,"changedFiles":4,"downloadedBytes":18446744073709551615,"totalBytes":6,)"
            R"("message":"Параллельная загрузка · до 4 соединений","cachedFiles":7,"verifiedBytes":8})");
  // A phase change leaves version and counters alone.
  update::phase(shared, "FAILED", "Нет связи с сервером обновлений");
  // The snapshot is taken after the second phase change, which replaces phase and message
  // together.
  auto p = shared.snapshot();
  EXPECT_EQ(p.phase, "FAILED");
  EXPECT_EQ(p.message, "Нет связи с сервером обновлений");
  EXPECT_EQ(p.version, "alpha-7");
  EXPECT_EQ(p.verifiedBytes, 8u);
}

}  // namespace
