// Parse time and peak memory of the strict JSON reader as the input grows, for the
// shapes hostile input takes, against nlohmann's own DOM parser (std::map objects) on
// the same text. A linear reader keeps time per MiB and peak bytes per input byte flat
// from the smallest size to the largest; the last column compares with the anchor.
// Usage: json_bench [largest MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "heap_count.hpp"
#include "support/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = support::json;

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;  // text of about the given size
  bool noting = false;                            // through the duplicate-noting reader
  bool anchored = true;                           // false: the anchor would build it all
};

// Objects `depth` deep, each level closed with a sibling key.
std::string deep_with_siblings(std::size_t depth) {
  std::string t;
  for (std::size_t i = 0; i < depth; ++i) t += "{\"a\":";
  t += "1";
  for (std::size_t i = 0; i < depth; ++i) t += ",\"b\":2}";
  return t;
}

std::string repeated(std::size_t size, const std::string& item) {
  std::string t = "[";
  while (t.size() + item.size() + 2 < size) (t += item) += ',';
  t += item + "]";
  return t;
}

struct Run {
  double seconds;
  std::size_t peak;
  bool ok;
};

Run measure(const std::function<bool()>& parse) {
  const std::size_t base = bench::heap::restart_peak();
  auto t = Clock::now();
  bool ok = parse();
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  return {s, bench::heap::peak() - base, ok};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const Shape shapes[] = {
      {"numbers", [](std::size_t n) { return repeated(n, "12345"); }},
      {"records", [](std::size_t n) { return repeated(n, R"({"path":"libraries/a.jar","size":12,"mode":"managed"})"); }},
      {"deep-500-with-siblings", [](std::size_t n) { return repeated(n, deep_with_siblings(500)); }},
      {"repeated-keys", [](std::size_t n) { return repeated(n, R"({"k":1,"k":2,"k":3})"); }, true},
      {"long-key-repeats", [](std::size_t n) {
         std::string t = "{\"" + std::string(n / 2, 'k') + "\":";
         return t + repeated(n / 2, R"({"a":1,"a":2})") + "}";
       }, true},
      {"deep-hostile (refused)", [](std::size_t n) { return deep_with_siblings(n / 12); }, false, false},
      {"unterminated-[ (refused)", [](std::size_t n) { return std::string(n, '['); }, false, false},
  };
  std::printf("%-26s %6s %10s %10s %10s %12s %10s\n", "shape", "MiB", "ours s", "s/MiB", "peak/byte",
              "anchor s", "ours/anchor");
  for (const auto& shape : shapes) {
    double first_per_mib = 0, last_per_mib = 0, first_peak = 0, last_peak = 0;
    for (std::size_t mib = 1; mib <= largest; mib *= 2) {
      const std::string text = shape.make(mib << 20);
      const double size = static_cast<double>(text.size());
      Run ours = measure([&] {
        return shape.noting ? json::parse_noting_duplicates(text).has_value()
                            : json::parse(text, json::Duplicates::LastWins).has_value();
      });
      Run anchor{0, 0, false};
      if (shape.anchored) anchor = measure([&] { return !nlohmann::json::parse(text, nullptr, false).is_discarded(); });
      double per_mib = ours.seconds / (size / (1 << 20));
      double peak = static_cast<double>(ours.peak) / size;
      if (mib == 1) first_per_mib = per_mib, first_peak = peak;
      last_per_mib = per_mib, last_peak = peak;
      std::string vs = shape.anchored ? std::to_string(anchor.seconds).substr(0, 6) : "n/a";
      std::string ratio = shape.anchored && anchor.seconds > 0 ? std::to_string(ours.seconds / anchor.seconds).substr(0, 4) : "n/a";
      std::printf("%-26s %6zu %10.4f %10.4f %10.2f %12s %10s%s\n", shape.name, mib, ours.seconds, per_mib, peak,
                  vs.c_str(), ratio.c_str(), ours.ok ? "" : "  (refused)");
    }
    std::printf("%-26s growth %dx: time per MiB x%.2f, peak per byte x%.2f\n\n", shape.name,
                static_cast<int>(largest), first_per_mib > 0 ? last_per_mib / first_per_mib : 0.0,
                first_peak > 0 ? last_peak / first_peak : 0.0);
  }
  return 0;
}
