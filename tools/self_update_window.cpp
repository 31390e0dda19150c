// self-update-window: the launcher itself (start-up, helper switches, window, bridge,
// dispatcher, embedded page), built once per version for the self-update end to end in
// the real window. Beside it runs a watcher on the main loop that appends to the file
// named by BRANTOVER_TEST_MARKS what the page's self-update widget shows, one line per
// change, so the test sees the page of a process it did not start:
//   VERSION pid PID
//   VERSION widget LABEL | SUMMARY | MESSAGE | error=BOOL
// (A test tool: the launcher itself reads no environment.)
#include <cstdlib>
#include <string>

#include "build_settings.hpp"
#include "lib.hpp"
#include "page_watch.hpp"

namespace {

constexpr const char* kWidgetScript =
    "const w = document.querySelector('section.self-update');"
    "if (!w) return '';"
    "const t = s => { const e = w.querySelector(s); return e ? e.textContent : ''; };"
    "return [t('.self-update-version'), t('.self-update-summary-text'), t('.self-update-message'),"
    " 'error=' + w.dataset.error].join(' | ');";

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = std::getenv("BRANTOVER_TEST_MARKS"))
    page_watch::start(file, std::string(config::version), "widget", kWidgetScript);
  return lib::run(argc, argv);
}
