// demo-window: the demo launcher (the launcher with the demo world's settings) and a
// read-only watch of its page, for the end to end that drives the window with real X
// input. Into the file named by BRANTOVER_TEST_MARKS it writes, whenever it changes,
// one JSON line describing what a person would see and where (boxes are in the page's
// coordinates: x, y of the centre, width, height):
//   demo pid PID
//   demo page {"still":BOOL,"focus":PLACEHOLDER,"cover":TEXT,"state":STATE,"line":TEXT,
//              "buttons":[{"text","label","box","disabled","hit"}],"inputs":[{"placeholder","box","length","hit"}],
//              "modals":["BACKDROP LABEL open|closing"],"events":["TIME TYPE X,Y TARGET", ...]}
// "hit" says whether a click at the element's centre reaches it rather than what covers it.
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
// Whether a click at the element's centre reaches it, or something on top takes it.
const onTop = e => { const [x, y] = box(e); const at = document.elementFromPoint(x, y); return !!at && e.contains(at); };
if (!q('footer.launchbar')) return '';
// The last pointer events the page got and what they hit, so a lost click shows where it went.
if (!window.__watchEvents) {
  const seen = window.__watchEvents = [];
  const hit = t => { if (!(t instanceof Element)) return String(t); const b = t.closest('button');
    return t.tagName.toLowerCase() + (b ? ' in ' + (b.getAttribute('aria-label') || b.textContent.trim()).slice(0, 24) : ''); };
  for (const type of ['pointerdown', 'pointerup', 'click'])
    window.addEventListener(type, e => { seen.push(`${Math.round(e.timeStamp)} ${type} ${e.clientX},${e.clientY} ${hit(e.target)}`);
      seen.splice(0, seen.length - 6); }, true);
}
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
    text: b.textContent.trim(), label: b.getAttribute('aria-label'), box: box(b), disabled: b.disabled, hit: onTop(b) })),
  inputs: [...document.querySelectorAll('input')].filter(shown).map(i => ({
    placeholder: i.placeholder, box: box(i), length: i.value.length, hit: onTop(i) })),
  modals: [...document.querySelectorAll('.modal-layer')].filter(m => getComputedStyle(m).visibility === 'visible')
    .map(m => (m.querySelector('.modal-backdrop')?.getAttribute('aria-label') ?? '?') + (m.classList.contains('is-open') ? ' open' : ' closing')),
  events: window.__watchEvents,
});
)";

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = std::getenv("BRANTOVER_TEST_MARKS")) page_watch::start(file, "demo", "page", kPageScript);
  return lib::run(argc, argv);
}
