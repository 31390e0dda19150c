// update-probe: runs one update pass for tests and benchmarks, built with the test
// configuration (its release key). Never installed.
//
//   update-probe --root DIR --manifest-url URL [--quick] [--crash-at STEP] [--measure]
//
// Prints the final progress record as one JSON line and exits 0 when the pass ended
// READY, 1 when it failed. --crash-at ends the process with code 86 at once when the
// pass reaches that step of its change set ("journal", "placed-0", ..., "obsolete",
// "receipt", "committed", "journal-removed"), as a crash or power loss would.
// --measure prints "idle KiB, peak KiB, seconds" to standard error: this process's
// resident size before the pass, its high-water mark after it, and the time the pass
// itself took (without the process's start and exit).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "update/pass.hpp"

namespace {

constexpr int kCrashExit = 86;

int usage() {
  std::fputs("usage: update-probe --root DIR --manifest-url URL [--quick] [--crash-at STEP] [--measure]\n", stderr);
  return 2;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM); -1 when missing.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, url, crash_at;
  bool quick = false, measure = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--measure") measure = true;
    else if (i + 1 < argc && a == "--root") root = argv[++i];
    else if (i + 1 < argc && a == "--manifest-url") url = argv[++i];
    else if (i + 1 < argc && a == "--crash-at") crash_at = argv[++i];
    else return usage();
  }
  if (root.empty() || url.empty()) return usage();

  auto manifest_url = support::url::parse(url);
  auto key = update::unhex(trim(config::release_public_key));
  if (!manifest_url || !key) return usage();
  update::ReleaseSettings settings{*manifest_url, *key};

  update::Seams seams;
  if (!crash_at.empty())
    seams.step = [&](std::string_view step) {
      if (step == crash_at) ::_exit(kCrashExit);
    };
  update::SharedProgress progress;
  const long idle = measure ? status_kib("VmRSS") : 0;
  const auto start = std::chrono::steady_clock::now();
  auto proof = update::prepare(root, settings, progress, !quick, seams);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::string line = support::json::dump(update::to_json(progress.snapshot())) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (measure) std::fprintf(stderr, "%ld %ld %.6f\n", idle, status_kib("VmHWM"), took.count());
  return proof ? 0 : 1;
}
