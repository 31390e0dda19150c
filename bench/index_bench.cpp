// The asset index of a large no-change pass, made from the proof's records and written
// ahead as the pass writes it, against writing the same bytes alone (the flushed write
// every index costs). Usage: index_bench [work folder] [asset count] [other count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "stats.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "update/atomic.hpp"
#include "update/cache.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

template <typename F>
double seconds_of(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "brantover-index-bench";
  std::size_t assets = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 27000;
  std::size_t others = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3000;
  fs::remove_all(root);
  fs::create_directories(root / ".brantover");

  // The records as a full pass over the update pass bench's release leaves them.
  update::cache::Proof proof(root, true);
  proof.reserve(assets + others);
  for (std::size_t i = 0; i < assets + others; ++i) {
    std::string sha = support::crypto::sha256_hex("asset " + std::to_string(i));
    std::string path = i < assets ? "assets/objects/" + sha.substr(0, 2) + "/" + sha.substr(0, 40)
                                  : "libraries/group" + std::to_string(i % 97) + "/lib" + std::to_string(i) + ".jar";
    std::uint64_t t = 1765000000000000000u + i * 7919u;
    proof.remember_record(path, {sha, {512 + i % 3584, t, t - 1000}, 1765800000});
  }
  fs::path index = root / update::cache::kIndexPath;
  proof.save(root);
  auto read = support::files::read(index);
  if (!read) {
    std::fprintf(stderr, "the index was not written\n");
    return 1;
  }
  const std::string bytes = std::move(*read);
  // In a pass the fetched envelope's growing buffer has come and gone before the index
  // is made, and the allocator serves blocks of this size from its heap from then on.
  {
    std::string envelope;
    for (std::size_t n = 0; n < 8 << 20; n += 4096) envelope.append(4096, 'x');
  }

  constexpr int kRuns = 9;
  std::vector<double> ours, anchor;
  for (int k = 0; k < kRuns; ++k) {
    ours.push_back(seconds_of([&] { (void)proof.draft(root); }));
    anchor.push_back(seconds_of([&] { (void)update::atomic_bytes(index, bytes); }));
  }
  double o = median(ours), a = median(anchor);
  std::printf("asset index, %zu asset records of %zu (%.1f MiB): ours (made and written ahead) %.1f ms, anchor "
              "(its bytes written alone) %.1f ms, ratio %.2f  (medians of %d)\n",
              assets, assets + others, static_cast<double>(bytes.size()) / (1 << 20), o * 1e3, a * 1e3, o / a, kRuns);
  fs::remove_all(root);
  return 0;
}
