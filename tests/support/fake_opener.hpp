// A fake xdg-open alone in a folder of its own, for a driver's PATH: each call appends
// its argument count and then each argument, one per line, to a record, and keeps the
// environment it was started with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace testing_support {

class FakeOpener {
 public:
  explicit FakeOpener(int exit_code = 0);

  // Every later call exits with `code` after recording (and printing some noise).
  void exit_with(int code);
  void remove();  // no opener on the PATH at all
  std::string path() const { return bin_.path().string(); }
  std::string recorded() const;
  // The environment of the latest call ("KEY=value" each), once `recorded` shows it.
  std::vector<std::string> environment() const;

 private:
  TempDir bin_;
  TempDir records_;
};

}  // namespace testing_support
