// Verification throughput of the update scan against anchors on the same bytes, each
// row printed as ours, the anchor and the ratio:
//  1. a few large files (2 GiB in all): the scan vs two `openssl dgst -sha256`
//     processes, each over half of the files; goal: at least 1.0x;
//  2. 30,000 small files: the scan vs `xargs -P2 -n 500 openssl dgst -sha256`;
//     goal: at least 1.3x;
//  3. a quick pass over 10,000 small files, half of them asset objects (an index that
//     fits its cap), against the full pass over them; goal: at most 55%, and a cached
//     asset at most 5 us. Beside it, the floor this machine sets: the other files
//     hashed alone, and one bare statx per asset object.
// Usage: verify_bench [work folder] [large total MiB] [small file count] [quick file count]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stats.hpp"
#include "support/crypto.hpp"
#include "update/cache.hpp"
#include "update/manifest.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::highest;
using bench::lowest;
using bench::median;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

update::Entry write_entry(const fs::path& root, const std::string& rel, const std::string& bytes) {
  fs::create_directories((root / rel).parent_path());
  std::ofstream(root / rel, std::ios::binary) << bytes;
  return {rel, bytes.size(), support::crypto::sha256_hex(bytes), "https://x/releases/objects/", "managed"};
}

double run_shell(const std::string& command) {
  auto t = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "anchor failed: %s\n", command.c_str());
  return seconds_since(t);
}

// User + system seconds of this process so far: steadier than the clock on a busy machine.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double last_cpu = 0;  // of the last scan_once

constexpr int kRuns = 5;  // of each side of the quick-pass rows

double scan_once(const fs::path& root, const std::vector<update::Entry>& entries, bool full, bool save,
                 update::Progress* out = nullptr) {
  update::SharedProgress progress;
  double cpu = cpu_seconds();
  auto t = Clock::now();
  update::cache::Proof proof(root, full);
  auto changed = update::cache::scan(root, entries, progress, 4, proof);
  double s = seconds_since(t);
  last_cpu = cpu_seconds() - cpu;
  if (!changed || !changed->empty()) std::fprintf(stderr, "scan did not confirm the tree\n");
  if (save) proof.save(root);
  if (out) *out = progress.snapshot();
  return s;
}

// One statx of each asset object by its name from its folder, as a cache hit makes it,
// on two threads and with nothing else: the folders are opened first, untimed.
double bare_statx(const fs::path& root, const std::vector<update::Entry>& assets) {
  constexpr std::size_t kFolderAt = std::string_view("assets/objects/").size();
  std::map<std::string, int> folders;
  std::vector<std::pair<int, const char*>> names;
  for (const auto& e : assets) {
    auto [it, fresh] = folders.try_emplace(e.path.substr(0, kFolderAt + 2), -1);
    if (fresh) it->second = ::open((root / it->first).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    names.emplace_back(it->second, e.path.c_str() + kFolderAt + 3);
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();) {
      struct statx sx {};
      if (::statx(names[i].first, names[i].second, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        std::fprintf(stderr, "statx failed\n");
    }
  };
  auto t = Clock::now();
  std::thread other(work);
  work();
  other.join();
  double s = seconds_since(t);
  for (const auto& [name, fd] : folders) ::close(fd);
  return s;
}

// Files of 1 to 32 KiB; `asset_percent` of them asset objects, the rest libraries.
std::vector<update::Entry> small_tree(const fs::path& root, std::size_t count, std::size_t asset_percent,
                                      std::mt19937_64& rng) {
  std::vector<update::Entry> out;
  std::uniform_int_distribution<std::size_t> size(1024, 32768);
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes(size(rng), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string rel;
    if (i % 100 >= asset_percent) {
      rel = "libraries/group" + std::to_string(i % 97) + "/lib" + std::to_string(i) + ".jar";
    } else {
      std::string sha = support::crypto::sha256_hex(bytes).substr(0, 40);
      rel = "assets/objects/" + sha.substr(0, 2) + "/" + sha;
    }
    out.push_back(write_entry(root, rel, bytes));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "brantover-verify-bench";
  std::size_t large_mib = argc > 2 ? std::stoul(argv[2]) : 2048;
  std::size_t small_count = argc > 3 ? std::stoul(argv[3]) : 30000;
  std::size_t quick_count = argc > 4 ? std::stoul(argv[4]) : 10000;
  fs::remove_all(work);
  fs::path large = work / "large", small = work / "small";
  fs::create_directories(large / ".brantover");
  fs::create_directories(small / ".brantover");
  std::mt19937_64 rng(42);

  // 1. Large files: four files of a quarter each.
  std::vector<update::Entry> big;
  std::string chunk(large_mib * 1024 * 1024 / 4, '\0');
  for (int i = 0; i < 4; ++i) {
    for (auto& c : chunk) c = static_cast<char>(rng());
    big.push_back(write_entry(large, "libraries/big" + std::to_string(i) + ".jar", chunk));
  }
  chunk.clear();
  chunk.shrink_to_fit();
  std::string l = large.string() + "/libraries/";
  std::string openssl = "(openssl dgst -sha256 " + l + "big0.jar " + l + "big1.jar >/dev/null & openssl dgst -sha256 " +
                        l + "big2.jar " + l + "big3.jar >/dev/null; wait)";
  run_shell(openssl);  // warm the page cache
  double anchor_large = run_shell(openssl);
  double ours_large = scan_once(large, big, true, false);
  double mib = static_cast<double>(large_mib);
  std::printf("large files: %zu MiB; scan %.3f s (%.0f MiB/s); 2x openssl %.3f s (%.0f MiB/s); ratio %.2f  [goal >= 1.00: %s]\n",
              large_mib, ours_large, mib / ours_large, anchor_large, mib / anchor_large, anchor_large / ours_large,
              anchor_large / ours_large >= 1.0 ? "met" : "MISSED");

  // 2. Small files, 1 to 32 KiB each, half of them asset objects.
  auto many = small_tree(small, small_count, 50, rng);
  std::string xargs = "(cd " + small.string() +
                      " && find assets libraries -type f -print0 | xargs -0 -P2 -n 500 openssl dgst -sha256 >/dev/null)";
  run_shell(xargs);
  double anchor_small = run_shell(xargs);
  scan_once(small, many, true, false);  // warm
  double ours_small = scan_once(small, many, true, false);
  std::printf("small files: %zu; ours (scan) %.3f s; anchor (xargs -P2 -n 500 openssl) %.3f s; ratio %.2f  [goal >= 1.30: %s]\n",
              small_count, ours_small, anchor_small, anchor_small / ours_small,
              anchor_small / ours_small >= 1.3 ? "met" : "MISSED");

  // 3. Quick pass with the index a full pass just saved, over a tree whose asset
  // records fit the index's 4 MiB reading limit.
  fs::path mid = work / "mid";
  fs::create_directories(mid / ".brantover");
  auto some = small_tree(mid, quick_count, 50, rng);
  scan_once(mid, some, true, true);  // warm; saves the index the quick passes read
  std::error_code ec;
  auto index_size = fs::file_size(mid / ".brantover/asset-index-v1.json", ec);
  // The quick and the full pass take turns, each the median of its runs: one run on a
  // busy machine says more about the machine than about either pass.
  std::vector<update::Entry> assets, others;
  for (const auto& e : some) (update::cache::asset(e.path) ? assets : others).push_back(e);
  // Beside them, the floor of a quick pass on this machine: the other files hashed
  // alone, and one bare statx per asset object, which no cache hit can do without.
  std::vector<double> fulls, full_cpus, quicks, quick_cpus, other_runs, statx_runs;
  update::Progress quick_progress;
  for (int k = 0; k < kRuns; ++k) {
    fulls.push_back(scan_once(mid, some, true, false));
    full_cpus.push_back(last_cpu);
    quicks.push_back(scan_once(mid, some, false, false, &quick_progress));
    quick_cpus.push_back(last_cpu);
    other_runs.push_back(scan_once(mid, others, true, false));
    statx_runs.push_back(bare_statx(mid, assets));
  }
  double full = median(fulls), full_cpu = median(full_cpus), quick = median(quicks), quick_cpu = median(quick_cpus);
  std::printf("quick pass: %zu files, index %llu bytes (limit %zu); ours (quick) %.3f s (%.3f-%.3f), %llu cached; "
              "anchor (full) %.3f s (%.3f-%.3f); ratio %.1f%%  [goal <= 55%%: %s]  (medians of %d runs)\n",
              quick_count, static_cast<unsigned long long>(ec ? 0 : index_size), update::cache::kIndexLimit, quick,
              lowest(quicks), highest(quicks), static_cast<unsigned long long>(quick_progress.cachedFiles), full,
              lowest(fulls), highest(fulls), 100.0 * quick / full, quick <= 0.55 * full ? "met" : "MISSED", kRuns);
  std::printf("quick pass in cpu time: ours %.3f s, anchor %.3f s, ratio %.1f%%\n", quick_cpu, full_cpu,
              100.0 * quick_cpu / full_cpu);
  double others_alone = median(other_runs), statx_alone = median(statx_runs);
  std::printf("quick pass floor: the %zu other files hashed alone %.3f s (%.1f%% of the full pass), with one bare "
              "statx of each of the %zu asset objects on two threads %.3f s more (%.1f%%)\n",
              others.size(), others_alone, 100.0 * others_alone / full, assets.size(), statx_alone,
              100.0 * (others_alone + statx_alone) / full);
  // The cost of one cache hit: a quick scan of the asset objects alone, all cached.
  update::Progress hits;
  std::vector<double> hit_runs, hit_cpus;
  for (int k = 0; k < kRuns; ++k) {
    hit_runs.push_back(scan_once(mid, assets, false, false, &hits));
    hit_cpus.push_back(last_cpu);
  }
  double cached = median(hit_runs), cached_cpu = median(hit_cpus);
  double micros = 1e6 * cached / static_cast<double>(std::max<std::size_t>(assets.size(), 1));
  std::printf("cached asset: %llu of %zu cached in %.3f s, %.2f us each  [goal <= 5 us: %s]  (median of %d runs)\n",
              static_cast<unsigned long long>(hits.cachedFiles), assets.size(), cached, micros,
              micros <= 5 ? "met" : "MISSED", kRuns);
  std::printf("cached asset in cpu time: %.2f us each\n",
              1e6 * cached_cpu / static_cast<double>(std::max<std::size_t>(assets.size(), 1)));

  fs::remove_all(work);
  return 0;
}
