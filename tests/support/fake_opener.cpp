/*
 * Writes a shell script into one folder and reads back the two files it leaves in the other.
 * Rewriting the script for a new exit code leaves the earlier records in place.
 */
#include "support/fake_opener.hpp"

#include <sys/stat.h>

#include "support/processes.hpp"

namespace testing_support {

FakeOpener::FakeOpener(int exit_code) { exit_with(exit_code); }

void FakeOpener::exit_with(int code) {
  auto program = bin_ / "xdg-open";
  // `>>` gathers the calls, so one argument `u` adds the lines `1` and `u`, while `>` keeps one
  // environment.
  write_file(program, "#!/bin/sh\nenv -0 > \"" + (records_ / "environment").string() + "\"\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> \"" +
                          (records_ / "opened.txt").string() + "\"\necho noise\nexit " + std::to_string(code) + "\n");
  ::chmod(program.c_str(), 0755);
}

void FakeOpener::remove() { std::filesystem::remove(bin_ / "xdg-open"); }

std::string FakeOpener::recorded() const {
  auto record = records_ / "opened.txt";
  return std::filesystem::exists(record) ? read_file(record) : "";
}

std::vector<std::string> FakeOpener::environment() const {
  auto record = records_ / "environment";
  return std::filesystem::exists(record) ? split_nul(read_file(record)) : std::vector<std::string>{};
}

}  // namespace testing_support
