// Verification throughput of the update scan against two anchors on the same bytes:
//  1. a few large files (2 GiB in all): the scan vs two `openssl dgst -sha256`
//     processes, each over half of the files; the goal is at least 90%;
//  2. 30,000 small files: the scan vs `find … -print0 | xargs -0 -P2 sha256sum`;
//     the goal is to be faster;
//  3. a quick pass over the same small tree with a warm asset index, against the full
//     pass; the goal is under 5%.
// Usage: verify_bench [work folder] [large total MiB] [small file count] [asset percent]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "update/cache.hpp"
#include "update/manifest.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

double scan_once(const fs::path& root, const std::vector<update::Entry>& entries, bool full, bool save,
                 update::Progress* out = nullptr) {
  update::SharedProgress progress;
  auto t = Clock::now();
  update::cache::Proof proof(root, full);
  if (!full) std::printf("  index loaded in %.3f s (%zu records)\n", seconds_since(t), proof.index().size());
  auto changed = update::cache::scan(root, entries, progress, 4, proof);
  double s = seconds_since(t);
  if (!changed || !changed->empty()) std::fprintf(stderr, "scan did not confirm the tree\n");
  if (save) proof.save(root);
  if (out) *out = progress.snapshot();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "brantover-verify-bench";
  std::size_t large_mib = argc > 2 ? std::stoul(argv[2]) : 2048;
  std::size_t small_count = argc > 3 ? std::stoul(argv[3]) : 30000;
  std::size_t asset_percent = argc > 4 ? std::stoul(argv[4]) : 50;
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
  std::printf("large files: %zu MiB; scan %.3f s (%.0f MiB/s); 2x openssl %.3f s (%.0f MiB/s); ratio %.2f (goal >= 0.90)\n",
              large_mib, ours_large, mib / ours_large, anchor_large, mib / anchor_large, anchor_large / ours_large);

  // 2. Small files: mostly asset objects, the rest libraries, 1 to 32 KiB each.
  std::vector<update::Entry> many;
  std::uniform_int_distribution<std::size_t> size(1024, 32768);
  for (std::size_t i = 0; i < small_count; ++i) {
    std::string bytes(size(rng), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string rel;
    if (i % 100 >= asset_percent) {
      rel = "libraries/group" + std::to_string(i % 97) + "/lib" + std::to_string(i) + ".jar";
    } else {
      std::string sha = support::crypto::sha256_hex(bytes).substr(0, 40);
      rel = "assets/objects/" + sha.substr(0, 2) + "/" + sha;
    }
    many.push_back(write_entry(small, rel, bytes));
  }
  std::string xargs = "(cd " + small.string() + " && find assets libraries -type f -print0 | xargs -0 -P2 sha256sum >/dev/null)";
  run_shell(xargs);
  double anchor_small = run_shell(xargs);
  scan_once(small, many, true, false);  // warm
  update::Progress full_progress;
  double ours_small = scan_once(small, many, true, true, &full_progress);
  std::printf("small files: %zu; scan %.3f s; find|xargs -P2 sha256sum %.3f s; ratio %.2f (goal > 1.00)\n", small_count,
              ours_small, anchor_small, anchor_small / ours_small);

  // 3. Quick pass with the index the full pass just saved. Past about 17,000 asset
  // records the index outgrows its 4 MiB reading limit and counts as none.
  std::error_code ec;
  auto index_size = fs::file_size(small / ".brantover/asset-index-v1.json", ec);
  std::printf("asset index: %llu bytes (limit %zu)\n", static_cast<unsigned long long>(ec ? 0 : index_size),
              update::cache::kIndexLimit);
  update::Progress quick_progress;
  double quick = scan_once(small, many, false, false, &quick_progress);
  std::printf("quick pass: %.3f s, %llu cached of %llu, %llu bytes hashed; %.1f%% of the full pass (goal < 5%%)\n", quick,
              static_cast<unsigned long long>(quick_progress.cachedFiles),
              static_cast<unsigned long long>(quick_progress.checkedFiles),
              static_cast<unsigned long long>(quick_progress.verifiedBytes), 100.0 * quick / ours_small);

  fs::remove_all(work);
  return 0;
}
