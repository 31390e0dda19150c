// A fake xdg-open alone in a folder of its own, for a driver's PATH: each call appends
// its argument count and then each argument, one per line, to a record.
#pragma once

#include <filesystem>
#include <string>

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

 private:
  TempDir bin_;
  TempDir records_;
};

}  // namespace testing_support
