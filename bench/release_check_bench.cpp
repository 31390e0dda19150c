// The release check over a 30,000-entry manifest, as the update pass runs it on what
// its reader gave: the signature beside the policy steps (compatibility, every entry,
// total size). The anchor is the bare Ed25519 verification
// of the same bytes: with the policy steps running beside it, the whole check comes
// close to it but cannot beat it.
// Usage: release_check_bench [entries] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/release_factory.hpp"
#include "update/manifest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ReleaseFile;

std::vector<ReleaseFile> release_files(std::size_t count) {
  std::vector<ReleaseFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes = "file " + std::to_string(i);
    if (i % 10 != 0) {
      std::string name = support::crypto::sha256_hex("asset " + std::to_string(i)).substr(0, 40);
      files.push_back({"assets/objects/" + name.substr(0, 2) + "/" + name, std::move(bytes)});
    } else {
      files.push_back({fmt::format("libraries/group{}/lib{}.jar", i % 97, i), std::move(bytes)});
    }
  }
  return files;
}

template <class F>
double best_ms(int rounds, F&& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  auto release = testing_support::make_release("http://127.0.0.1:8080", release_files(count));
  const update::ReleaseSettings settings = release.settings();
  const std::string bytes = release.envelope_bytes();
  std::printf("release: %zu entries, envelope %.1f MiB; best of %d rounds\n", count,
              static_cast<double>(bytes.size()) / (1 << 20), rounds);

  // A signature whose scalar is out of range is refused before anything is hashed, so
  // what such a check costs is the policy steps alone.
  std::string refused_bytes = bytes;
  const std::size_t sig_end = refused_bytes.rfind('"');
  refused_bytes.replace(sig_end - 64, 64, std::string(64, 'f'));

  bool ok = true;
  auto read = [&](const std::string& text) {
    auto r = update::read_signed(text);  // as the pass reads what it fetched; not timed
    ok &= r.has_value();
    return std::move(*r);
  };
  update::SignedText first = read(bytes);
  std::array<std::uint8_t, 64> sig{};
  support::crypto::unhex(first.envelope.signature, sig);
  double anchor = best_ms(rounds, [&] {
    ok &= support::crypto::ed25519_verify(sig, first.text.canonical(), settings.public_key);
  });
  double policy = 1e30, whole = 1e30, freeing = 1e30;
  for (int i = 0; i < rounds; ++i) {
    update::SignedText refused = read(refused_bytes);
    auto t = Clock::now();
    auto r = update::authenticated(refused, settings);
    policy = std::min(policy, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    ok &= !r && r.error() == update::kBadSignature;
    update::SignedText good = read(bytes);
    t = Clock::now();
    r = update::authenticated(good, settings);
    whole = std::min(whole, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    ok &= r.has_value() && r->files.size() == count;
    // The refused check frees the manifest it read before it returns; that is not a step.
    if (r) {
      update::Manifest copy = *r;
      t = Clock::now();
      copy = {};
      freeing = std::min(freeing, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  policy -= freeing;
  if (!ok) {
    std::fprintf(stderr, "a check gave the wrong answer\n");
    return 1;
  }
  std::printf("policy steps (compatibility to total): %6.2f ms, %.0f ns per entry (a refused check, less %.2f ms "
              "freeing the manifest it read)\n",
              policy, policy * 1e6 / count, freeing);
  std::printf("release check: ours %.2f ms, anchor (Ed25519 verification alone) %.2f ms, ratio %.2f\n", whole, anchor,
              whole / anchor);
  return 0;
}
