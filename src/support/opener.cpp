#include "support/opener.hpp"

#include "support/process.hpp"

namespace support::opener {

namespace {

constexpr const char* kProgram = "xdg-open";
// xdg-open ends once the handler has the link; a browser it starts in the foreground
// keeps it running, which counts as handed over.
constexpr std::chrono::milliseconds kWait{3000};

}  // namespace

std::expected<void, std::string> open(const std::string& url) {
  // An argument starting with '-' would be read as an option of the opener.
  if (url.empty() || url.front() == '-') return std::unexpected("not a URL");
  auto run = support::process::spawn_and_wait(kProgram, {url}, kWait);
  if (!run) return std::unexpected(run.error());
  if (*run && **run != 0) return std::unexpected("xdg-open exited with status " + std::to_string(**run));
  return {};
}

}  // namespace support::opener
