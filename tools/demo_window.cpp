// demo-window: the demo launcher (the launcher with the demo world's settings) and a
// read-only watch of its page, for the end to end that drives the window with real X
// input. Into the file named by BRANTOVER_TEST_MARKS it writes, whenever it changes,
// one JSON line describing what a person would see and where (boxes are in the page's
// coordinates: x, y of the centre, width, height):
//   demo pid PID
//   demo page {"still":BOOL,"focus":PLACEHOLDER,"cover":TEXT,"state":STATE,"line":TEXT,
//              "buttons":[{"text","label","box","disabled"}],"inputs":[{"placeholder","box","length"}]}
// (A test tool: the launcher itself reads no environment.)
#include <cstdlib>

#include "lib.hpp"
#include "page_watch.hpp"

namespace {

constexpr const char* kPageScript = R"(
const q = s => document.querySelector(s);
const text = s => { const e = q(s); return e ? e.textContent.trim() : null; };
const box = e => { const r = e.getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), Math.round(r.width), Math.round(r.height)]; };
const shown = e => e.getClientRects().length > 0;
if (!q('footer.launchbar')) return '';
// Endless animations (a pulsing light) never settle; every other one must have ended.
const moving = document.getAnimations().filter(a => a.effect && a.effect.getComputedTiming().iterations !== Infinity);
const active = document.activeElement;
return JSON.stringify({
  still: moving.length === 0,
  focus: active && active.tagName === 'INPUT' ? active.placeholder : null,
  cover: text('.cover-text'),
  state: q('.launch-status') ? q('.launch-status').dataset.state : null,
  line: text('.launch-line'),
  buttons: [...document.querySelectorAll('button')].filter(shown).map(b => ({
    text: b.textContent.trim(), label: b.getAttribute('aria-label'), box: box(b), disabled: b.disabled })),
  inputs: [...document.querySelectorAll('input')].filter(shown).map(i => ({
    placeholder: i.placeholder, box: box(i), length: i.value.length })),
});
)";

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = std::getenv("BRANTOVER_TEST_MARKS")) page_watch::start(file, "demo", "page", kPageScript);
  return lib::run(argc, argv);
}
