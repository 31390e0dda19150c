// Time and peak memory of the bridge's handling of one big message, against parsing the
// same text alone (and freeing its tree, as the handling does): a 16 MiB invoke whose
// arguments are nested empty arrays, and the same as a batch of eight calls. The command
// counts the arrays it was given, so arguments that went missing would show.
// Each run is a forked child of its own: its heap is fresh, and its peak heap (counted by
// heap_count.cpp's allocator) and peak resident size (VmHWM less VmRSS at its
// start, the texts being the parent's) are the run's own.
// Usage: bridge_bench [runs of each, default 3]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "heap_count.hpp"
#include "shell/core/bridge.hpp"
#include "stats.hpp"
#include "support/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = support::json;
namespace bridge = shell::bridge;

constexpr std::size_t kCalls = 8;

struct Run {
  double seconds = 0;
  double heap_mib = 0;  // peak heap above the start
  double rss_mib = 0;   // peak resident size above the start
  bool ok = false;
};

// A field of /proc/self/status in kB.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Runs `work` in a child process and returns what it measured.
Run in_child(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long rss_start = status_kb("VmRSS");
    const std::size_t base = bench::heap::restart_peak();
    auto t = Clock::now();
    Run run;
    run.ok = work();
    run.seconds = std::chrono::duration<double>(Clock::now() - t).count();
    run.heap_mib = static_cast<double>(bench::heap::peak() - base) / (1 << 20);
    run.rss_mib = static_cast<double>(status_kb("VmHWM") - rss_start) / 1024;
    (void)!::write(fds[1], &run, sizeof run);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run run;
  if (pid < 0 || ::read(fds[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) run = {};
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return run;
}

// `{"a":[[],[],...]}` with `arrays` empty arrays.
std::string args_text(std::size_t arrays) {
  std::string t = "{\"a\":[";
  t.reserve(arrays * 3 + 8);
  for (std::size_t i = 0; i < arrays; ++i) t += i ? ",[]" : "[]";
  return t + "]}";
}

// The most arrays per call that keep the whole message under the cap.
std::size_t fitting(std::size_t frame_bytes, std::size_t calls) {
  return (bridge::kMaxMessageBytes - 1 - frame_bytes) / calls / 3;
}

std::string invoke_text(std::size_t arrays) {
  return "{\"kind\":\"invoke\",\"cmd\":\"c\",\"args\":" + args_text(arrays) + "}";
}

std::string batch_text(std::size_t arrays) {
  std::string t = "{\"kind\":\"batch\",\"calls\":[";
  const std::string call = "{\"cmd\":\"c\",\"args\":" + args_text(arrays) + "}";
  for (std::size_t i = 0; i < kCalls; ++i) (t += i ? "," : "") += call;
  return t + "]}";
}

class NoOps final : public bridge::WindowOps {
 public:
  shell::Answer run(std::string_view, const json::Value&) override { return json::Value(nullptr); }
};

// The handling of `text`, answered by a command that counts its arrays; true when the
// reply is `expected`.
bool handle(const std::string& text, const std::string& expected) {
  NoOps ops;
  bridge::Subscriptions subscriptions;
  std::string reply;
  bridge::handle(
      "main", text,
      [](shell::Invocation invocation) {
        const auto* args = std::get_if<json::Value>(&invocation.args);
        const json::Value* a = args ? json::member(*args, "a") : nullptr;
        invocation.respond(json::Value(a && a->is_array() ? a->size() : 0));
        return true;
      },
      ops, subscriptions, [&reply](std::string encoded) { reply = std::move(encoded); });
  return reply == expected;
}

bool parse_alone(const std::string& text) { return json::parse(text, json::Duplicates::Refuse).has_value(); }

struct Summary {
  std::vector<double> seconds, heap, rss;
  bool ok = true;
  void add(const Run& run) {
    ok = ok && run.ok;
    seconds.push_back(run.seconds), heap.push_back(run.heap_mib), rss.push_back(run.rss_mib);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t invoke_arrays = fitting(invoke_text(0).size(), 1);
  const std::size_t batch_arrays = fitting(batch_text(0).size(), kCalls);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string one = bridge::encode(json::Value(invoke_arrays));
  json::Value each = json::Value::array();
  for (std::size_t i = 0; i < kCalls; ++i) each.push_back({{"ok", true}, {"value", batch_arrays}});
  const Case cases[] = {
      {"invoke", invoke_text(invoke_arrays), one},
      {"batch of 8", batch_text(batch_arrays), bridge::encode(each)},
  };
  std::printf("median of %d runs each, in turns; anchor: the same text parsed alone (and freed)\n", count);
  std::printf("%-11s %9s | %8s %8s %6s | %9s %9s %6s | %9s %9s %6s\n", "message", "MiB", "ours s", "anchor s",
              "ratio", "ours heap", "anchor", "ratio", "ours rss", "anchor", "ratio");
  bool all_ok = true;
  for (const auto& c : cases) {
    // Taken in turns, so that both see the same machine.
    Summary ours, anchor;
    for (int i = 0; i < count; ++i) {
      ours.add(in_child([&] { return handle(c.text, c.expected); }));
      anchor.add(in_child([&] { return parse_alone(c.text); }));
    }
    all_ok = all_ok && ours.ok && anchor.ok;
    const double s = bench::median(ours.seconds), sa = bench::median(anchor.seconds);
    const double h = bench::median(ours.heap), ha = bench::median(anchor.heap);
    const double r = bench::median(ours.rss), ra = bench::median(anchor.rss);
    std::printf("%-11s %9.3f | %8.3f %8.3f %6.2f | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f%s\n", c.name,
                static_cast<double>(c.text.size()) / (1 << 20), s, sa, s / sa, h, ha, h / ha, r, ra, r / ra,
                ours.ok && anchor.ok ? "" : "  (wrong answer)");
  }
  std::printf("goal: ours at most 1.5 times the anchor in time and peak memory (heap MiB, rss MiB)\n");
  return all_ok ? 0 : 1;
}
