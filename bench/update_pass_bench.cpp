// Whole update passes over a 30,000-file release, each in its own update-probe process
// so its time and peak memory are its own, against the fake backend on loopback:
//  1. a full pass with nothing to change, against the verification scan alone over the
//     same tree (goal: the pass at most 1.3x its scan); the pass as the probe times
//     `update::prepare`, as the scan is timed here, with the whole process beside it;
//  2. that pass's peak memory above its idle size, against the envelope's size
//     (goal: under 64 MiB above idle);
//  3. a quick pass with nothing to change (asset objects from the index);
//  4. a pass to a release that changes one file: it must fetch and apply only that one;
// and, on the side, the envelope's reading for its check against the general reader.
// Rows 1 and 2 take the median of several runs of each side, in turns.
// Usage: update_pass_bench [work folder] [file count] [asset percent] [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "support/backend/fake_backend.hpp"
#include "support/backend/objects.hpp"
#include "stats.hpp"
#include "support/crypto.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"
#include "update/journal.hpp"
#include "update/pass.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ReleaseFile;

extern char** environ;

namespace {

using bench::highest;
using bench::lowest;
using bench::median;

struct Run {
  int exit_code = -1;
  double seconds = 0;  // the whole process, from its start to its end
  double pass = 0;     // update::prepare alone, as the probe timed it
  double cpu = 0;      // user + system seconds
  long idle_kib = 0;  // the probe's resident size before its pass
  long peak_kib = 0;  // its own high-water mark: not the bench's, which a spawned
                      // child's ru_maxrss would inherit
};

// One pass in its own process.
Run probe(const fs::path& root, const std::string& url, bool quick) {
  std::vector<std::string> args = {std::string(BRANTOVER_BUILD_DIR) + "/update-probe", "--root", root.string(),
                                   "--manifest-url", url, "--measure"};
  if (quick) args.push_back("--quick");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run run;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return run;
  }
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (std::sscanf(err.c_str(), "%ld %ld %lf", &run.idle_kib, &run.peak_kib, &run.pass) != 3) run.exit_code = -1;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  return run;
}

std::string hex40(std::size_t i) {
  std::string sha = support::crypto::sha256_hex("asset " + std::to_string(i));
  return sha.substr(0, 40);
}

std::vector<ReleaseFile> release_files(std::size_t count, unsigned asset_percent) {
  std::vector<ReleaseFile> files;
  files.reserve(count);
  std::size_t assets = count * asset_percent / 100;
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes(512 + (i * 7919) % 3584, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    if (i < assets) {
      std::string name = hex40(i);
      files.push_back({"assets/objects/" + name.substr(0, 2) + "/" + name, std::move(bytes)});
    } else {
      files.push_back({fmt::format("libraries/group{}/lib{}.jar", i % 97, i), std::move(bytes)});
    }
  }
  return files;
}

double mib_of(long kib) { return static_cast<double>(kib) / 1024.0; }

void report(const char* name, const Run& run, std::size_t requests) {
  std::printf("%-34s %s  %7.3f s (process %.3f s, cpu %5.2f s)  peak %6.1f MiB (%.1f above idle)  object requests %zu\n",
              name, run.exit_code == 0 ? "READY " : "FAILED", run.pass, run.seconds, run.cpu, mib_of(run.peak_kib),
              mib_of(run.peak_kib - run.idle_kib), requests);
}

// The verification scan alone over the installed tree, as a full pass runs it.
double scan_alone(const fs::path& root, const std::vector<update::Entry>& entries) {
  update::SharedProgress progress;
  auto start = Clock::now();
  update::cache::Proof proof(root, true);
  auto changed = update::cache::scan(root, entries, progress, update::kPassWorkers, proof);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!changed || !changed->empty()) std::fprintf(stderr, "scan did not confirm the tree\n");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "brantover-pass-bench";
  std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000;
  unsigned asset_percent = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 90;
  unsigned runs = argc > 4 ? std::max(1u, static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))) : 5;
  fs::remove_all(work);
  fs::path root = work / "Brantover";
  fs::create_directories(root);

  testing_support::FakeBackend fake;
  testing_support::ObjectStore objects;
  objects.serve(fake);
  std::string manifest;
  // Served from one shared copy: a copy of 8 MiB per request would be the server's
  // cost, paid beside the pass on the same cores.
  std::shared_ptr<const std::string> served;
  fake.route("GET", "/" + std::string(testing_support::kReleaseChannelPath),
             [&](const testing_support::RecordedRequest&, const std::smatch&) {
               testing_support::Reply reply;
               reply.source = served;
               reply.source_length = served->size();
               return reply;
             });
  std::string origin = "http://127.0.0.1:" + std::to_string(fake.listen_http("bench"));
  std::string url = origin + "/" + std::string(testing_support::kReleaseChannelPath);
  auto object_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : fake.log())
      if (r.path.starts_with("/releases/objects/")) ++n;
    fake.clear_log();
    return n;
  };

  // Release 1, installed as a finished pass leaves it (files and receipt).
  auto files = release_files(count, asset_percent);
  auto r1 = testing_support::make_release(origin, files, "alpha-1", 1);
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    testing_support::write_file(root / f.path, f.bytes);
    bytes += f.bytes.size();
  }
  testing_support::write_file(root / update::kReceiptPath, r1.envelope_bytes());
  manifest = r1.envelope_bytes();
  served = std::make_shared<const std::string>(manifest);
  for (const auto& [sha, content] : r1.objects) objects.add(content);
  std::printf("release: %zu files (%u%% asset objects), %.1f MiB, manifest %.1f MiB\n", count, asset_percent,
              static_cast<double>(bytes) / (1 << 20), static_cast<double>(manifest.size()) / (1 << 20));

  auto entries = update::read_manifest(r1.manifest);
  if (!entries) return 1;
  // Reading the envelope for its check, against the general reader (a tree of the whole
  // document, then its canonical text) on the same bytes.
  auto seconds_of = [](auto&& f) {
    auto start = Clock::now();
    bool ok = f();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? s : -1;
  };
  double read_ours = seconds_of([&] { return update::read_signed(manifest).has_value(); });
  double read_tree = seconds_of([&] {
    auto e = update::read_envelope(manifest);
    return e && !update::envelope_text(*e, manifest.size() + 64).bytes.empty();
  });
  std::printf("envelope read: ours %.1f ms, anchor (tree, then canonical text) %.1f ms, ratio %.2f\n", read_ours * 1e3,
              read_tree * 1e3, read_ours / read_tree);
  scan_alone(root, entries->files);  // the page cache holds the tree for both sides
  // The two sides take turns, and each is the median of its runs: one run on a busy
  // machine says more about the machine than about either side.
  std::vector<double> scans, passes, processes;
  Run full;
  long peak_above = 0;
  for (unsigned k = 0; k < runs; ++k) {
    scans.push_back(scan_alone(root, entries->files));
    full = probe(root, url, false);
    passes.push_back(full.pass);
    processes.push_back(full.seconds);
    peak_above = std::max(peak_above, full.peak_kib - full.idle_kib);
    report("full pass, nothing to change", full, object_requests());
  }
  double scan = median(scans), pass = median(passes), process = median(processes);
  std::printf("no-change full pass: ours %.3f s (%.3f-%.3f), anchor (its scan alone) %.3f s (%.3f-%.3f), ratio %.2f  "
              "[goal <= 1.30: %s]; with its process's start and exit %.3f s, ratio %.2f  (medians of %u runs)\n",
              pass, lowest(passes), highest(passes), scan, lowest(scans), highest(scans), pass / scan,
              pass <= 1.3 * scan ? "met" : "MISSED", process, process / scan, runs);
  double above = mib_of(peak_above), envelope = static_cast<double>(manifest.size()) / (1 << 20);
  std::printf("pass peak memory (the highest of the runs): ours %.1f MiB above idle, anchor (the envelope) %.1f MiB, ratio %.2f  "
              "[goal < 64 MiB above idle: %s]\n",
              above, envelope, above / envelope, above < 64 ? "met" : "MISSED");
  report("quick pass, nothing to change", probe(root, url, true), object_requests());

  // Release 2 changes one library.
  auto changed = files;
  changed.back().bytes += " changed";
  auto r2 = testing_support::make_release(origin, changed, "alpha-2", 2);
  manifest = r2.envelope_bytes();
  served = std::make_shared<const std::string>(manifest);
  objects.add(changed.back().bytes);
  Run one = probe(root, url, false);
  std::size_t requests = object_requests();
  report("full pass, one file changed", one, requests);
  bool only_that =
      requests == 1 && testing_support::read_file(root / changed.back().path) == changed.back().bytes &&
      testing_support::read_file(root / update::kReceiptPath) == r2.envelope_bytes();
  std::printf("one-file change fetched and applied only that file: %s\n", only_that ? "yes" : "NO");
  fs::remove_all(work);
  return one.exit_code == 0 && only_that ? 0 : 1;
}
