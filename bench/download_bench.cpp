// Download throughput and memory against the fake backend on loopback, each row as
// ours, the anchor and the ratio:
//  1. one object (512 MiB unless given) fetched by update::download::batch and by
//     `curl -o` + sync + `openssl dgst -sha256` (the same bytes on disk and checked),
//     alternating, best of a few rounds each; goal: at least 1.3x; and the
//     downloader's peak memory above its idle size (goal: under 64 MiB). Each download
//     runs in a fresh process, so neither side shares the server's copy in its memory;
//  2. 2,000 small objects (1 to 64 KiB) by one batch against `curl -Z --parallel-max 4`
//     + sync + openssl over the same files, alternating, best of the rounds each; goal:
//     at least 1.0x.
// Each round prints the requests each side made and on how many connections.
// The files go to the build folder's file system unless a folder is given.
//
//   build/bench/download_bench [MiB] [rounds] [folder for the files] [small objects]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network.hpp"
#include "support/backend/fake_backend.hpp"
#include "support/backend/objects.hpp"
#include "update/download.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1024 * 1024;

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The child: one batch into `root` of the objects listed in a file, one "sha256 size
// url" a line; prints "seconds transfer_seconds idle_kib peak_kib", the transfer ending
// when the last byte is in the parts (what follows is the last flush to disk and hash).
int client_main(char** argv) {
  std::vector<update::Entry> entries;
  std::uint64_t total = 0;
  {
    std::ifstream list(argv[2]);
    std::string sha, url;
    std::uint64_t size = 0;
    while (list >> sha >> size >> url) {
      entries.push_back({"libraries/bench" + std::to_string(entries.size()) + ".bin", size, sha, url, "managed"});
      total += size;
    }
  }
  std::filesystem::path root = argv[3];
  auto client = network::client({.total_timeout = 90s, .connect_timeout = 12s, .keepalive = 30s, .max_idle = 8});
  if (!client) return 2;
  update::SharedProgress progress;
  long idle = status_kib("VmRSS");
  auto start = Clock::now();
  std::atomic<bool> over{false};
  double transfer = 0;
  std::thread watch([&] {
    while (!over && progress.snapshot().downloadedBytes < total) std::this_thread::sleep_for(1ms);
    transfer = std::chrono::duration<double>(Clock::now() - start).count();
  });
  auto done = update::download::batch(root, *client, entries, progress);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  over = true;
  watch.join();
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("%.6f %.6f %ld %ld\n", seconds, transfer, idle, status_kib("VmHWM"));
  return 0;
}

struct Traffic {
  std::size_t requests = 0;
  std::size_t connections = 0;  // told apart by the client's port
};

Traffic traffic(const testing_support::FakeBackend& fake) {
  auto log = fake.log();
  std::set<int> ports;
  for (const auto& r : log) ports.insert(r.peer_port);
  return {log.size(), ports.size()};
}

struct Run {
  int status = -1;
  double seconds = 0;
  std::string out;
};

// Runs a program to its end, with its standard output collected.
Run run(const std::vector<std::string>& args) {
  Run r;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::filesystem::path scratch(const std::filesystem::path& parent) {
  std::string pattern = (parent / "brantover-bench-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--client") return client_main(argv);

  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * MiB;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const std::filesystem::path dir = scratch(argc > 3 ? argv[3] : BRANTOVER_BUILD_DIR);
  const std::size_t small_count = argc > 4 ? std::stoul(argv[4]) : 2000;
  if (dir.empty()) return 2;
  std::filesystem::create_directories(dir / ".brantover/downloads");

  std::printf("object: %llu MiB, %d rounds, files in %s\n", static_cast<unsigned long long>(size / MiB), rounds,
              dir.c_str());
  testing_support::FakeBackend fake;
  testing_support::ObjectStore objects;
  objects.serve(fake);
  const std::string sha = objects.add(testing_support::pattern_bytes(size, 7));
  const int port = fake.listen_http("objects");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/releases/objects/" + sha;
  const auto part = dir / ".brantover/downloads" / (sha + ".part");
  const auto curl_out = dir / "curl.out";
  const auto one_list = dir / "one.list";
  std::ofstream(one_list) << sha << ' ' << size << ' ' << url << '\n';

  double best_curl = 0, best_ours = 0, best_wire = 0;
  long worst_peak_kib = 0;
  for (int i = 0; i < rounds; ++i) {
    // Each side starts with no dirty pages of the other waiting for the disk.
    ::sync();
    fake.clear_log();
    auto curl = run({"sh", "-c", "curl -s -o '" + curl_out.string() + "' '" + url + "' && sync && openssl dgst -sha256 '" +
                                     curl_out.string() + "' >/dev/null"});
    std::error_code ec;
    if (curl.status != 0 || std::filesystem::file_size(curl_out, ec) != size) {
      std::fprintf(stderr, "curl failed (status %d)\n", curl.status);
      return 1;
    }
    std::filesystem::remove(curl_out, ec);
    auto curl_traffic = traffic(fake);

    ::sync();
    fake.clear_log();
    auto ours = run({self.string(), "--client", one_list.string(), dir.string()});
    double seconds = 0, transfer = 0;
    long idle = 0, peak = 0;
    if (ours.status != 0 ||
        std::sscanf(ours.out.c_str(), "%lf %lf %ld %ld", &seconds, &transfer, &idle, &peak) != 4) {
      std::fprintf(stderr, "download failed (status %d)\n", ours.status);
      return 1;
    }
    std::filesystem::remove(part, ec);
    auto our_traffic = traffic(fake);

    double curl_rate = static_cast<double>(size) / MiB / curl.seconds;
    // Both timed from process start to exit, so start-up costs the same on each side.
    double our_rate = static_cast<double>(size) / MiB / ours.seconds;
    // The bytes on the wire alone: the batch's time less its flush and hash.
    double wire_rate = static_cast<double>(size) / MiB / (ours.seconds - (seconds - transfer));
    std::printf("round %d: curl -o + sync + openssl %.0f MiB/s (%.2f s, %zu requests on %zu connections); batch %.0f MiB/s "
                "(%.2f s, of which flush and hash %.2f s; %.0f MiB/s without them; %zu requests on %zu connections); "
                "peak %.1f MiB above idle\n",
                i + 1, curl_rate, curl.seconds, curl_traffic.requests, curl_traffic.connections, our_rate, ours.seconds,
                seconds - transfer, wire_rate, our_traffic.requests, our_traffic.connections, (peak - idle) / 1024.0);
    best_curl = std::max(best_curl, curl_rate);
    best_ours = std::max(best_ours, our_rate);
    best_wire = std::max(best_wire, wire_rate);
    worst_peak_kib = std::max(worst_peak_kib, peak - idle);
  }

  const double ratio = best_ours / best_curl;
  std::printf("one object: ours %.0f MiB/s, anchor (curl -o + sync + openssl) %.0f MiB/s, ratio %.2f  [goal >= 1.30: %s]\n",
              best_ours, best_curl, ratio, ratio >= 1.3 ? "met" : "MISSED");
  std::printf("without the flush to disk and the hash: %.2f\n", best_wire / best_curl);
  std::printf("peak memory above idle: %.1f MiB  [goal < 64 MiB: %s]\n", worst_peak_kib / 1024.0,
              worst_peak_kib < 64 * 1024 ? "met" : "MISSED");

  // 2. Many small objects, one batch against curl's parallel transfers, alternating.
  std::string list;
  std::string config;
  const auto curl_dir = dir / "curl-many";
  std::uint64_t small_bytes = 0;
  for (std::size_t i = 0; i < small_count; ++i) {
    std::string bytes = testing_support::pattern_bytes(1024 + (i * 7919) % (63 * 1024), static_cast<unsigned>(i + 11));
    small_bytes += bytes.size();
    std::uint64_t n = bytes.size();
    std::string s = objects.add(std::move(bytes));
    std::string u = "http://127.0.0.1:" + std::to_string(port) + "/releases/objects/" + s;
    list += s + ' ' + std::to_string(n) + ' ' + u + '\n';
    config += "url = \"" + u + "\"\noutput = \"" + (curl_dir / s).string() + "\"\n";
  }
  const auto config_file = dir / "curl-many.conf";
  std::ofstream(config_file) << config;
  const auto many_list = dir / "many.list";
  std::ofstream(many_list) << list;

  double best_many_curl = 0, best_many_ours = 0;
  for (int i = 0; i < rounds; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(curl_dir, ec);
    std::filesystem::create_directories(curl_dir);
    ::sync();
    fake.clear_log();
    auto many_curl = run({"sh", "-c", "curl -s --no-progress-meter -Z --parallel-max 4 -K '" + config_file.string() +
                                          "' && sync && cd '" + curl_dir.string() +
                                          "' && ls | xargs -n 500 openssl dgst -sha256 >/dev/null"});
    if (many_curl.status != 0) {
      std::fprintf(stderr, "curl -Z failed (status %d)\n", many_curl.status);
      return 1;
    }
    auto curl_traffic = traffic(fake);

    // Our parts land in the same folder each round: the previous round's go first.
    std::filesystem::remove_all(dir / ".brantover/downloads", ec);
    std::filesystem::create_directories(dir / ".brantover/downloads");
    ::sync();
    fake.clear_log();
    // In a fresh process like curl, timed from its start to its exit as curl is.
    auto many = run({self.string(), "--client", many_list.string(), dir.string()});
    if (many.status != 0) {
      std::fprintf(stderr, "batch failed (status %d)\n", many.status);
      return 1;
    }
    const double many_ours = many.seconds;
    auto our_traffic = traffic(fake);
    std::printf("round %d: curl -Z + sync + openssl %.3f s (%zu requests on %zu connections); batch %.3f s "
                "(%zu requests on %zu connections)\n",
                i + 1, many_curl.seconds, curl_traffic.requests, curl_traffic.connections, many_ours,
                our_traffic.requests, our_traffic.connections);
    best_many_curl = best_many_curl == 0 ? many_curl.seconds : std::min(best_many_curl, many_curl.seconds);
    best_many_ours = best_many_ours == 0 ? many_ours : std::min(best_many_ours, many_ours);
  }
  std::printf("%zu small objects (%.1f MiB): ours %.3f s, anchor (curl -Z --parallel-max 4 + sync + openssl) %.3f s, "
              "ratio %.2f  [goal >= 1.00: %s]\n",
              small_count, static_cast<double>(small_bytes) / MiB, best_many_ours, best_many_curl,
              best_many_curl / best_many_ours, best_many_curl >= best_many_ours ? "met" : "MISSED");

  fake.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
