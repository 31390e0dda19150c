import { afterEach, describe, expect, it, vi } from "vitest";
import { focusables, openModal } from "./modal";

function dialog(html: string): HTMLElement {
  const container = document.createElement("div");
  container.tabIndex = -1;
  container.innerHTML = html;
  document.body.appendChild(container);
  return container;
}

const key = (k: string, shiftKey = false) => document.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true }));
const focused = () => (document.activeElement as HTMLElement).id;

afterEach(() => {
  document.body.innerHTML = "";
});

describe("modal layer", () => {
  it("lists only what Tab can reach", () => {
    const d = dialog(`
      <button id="a">a</button><button id="off" disabled>x</button><a id="nolink">x</a><a id="link" href="#">l</a>
      <input id="hid" hidden><span id="neg" tabindex="-1">x</span><span id="pos" tabindex="0">x</span>
      <div inert><button id="inert">x</button></div><div style="display:none"><button id="none">x</button></div>
      <details><summary id="sum">s</summary><button id="inside">x</button></details>
      <details open><summary id="sum2">s</summary><textarea id="ta"></textarea></details><select id="sel"></select>`);
    expect(focusables(d).map((e) => e.id)).toEqual(["a", "link", "pos", "sum", "sum2", "ta", "sel"]);
  });

  it.each([
    ['<button id="b">b</button><input id="i"><button id="auto" autofocus>x</button>', "auto"],
    ['<button id="b">b</button><input id="i" disabled><input id="i2">', "i2"],
    ['<span>text</span><button id="b">b</button>', "b"],
    ["<span>nothing to focus</span>", ""],
  ])("focuses the right element on open: %s", (html, expected) => {
    const d = dialog(html);
    d.id = "";
    const close = openModal(d, vi.fn());
    expect(document.activeElement).toBe(expected ? document.getElementById(expected) : d);
    close();
  });

  it("cycles Tab inside the topmost dialog, closes it on Escape and gives focus back at the end", () => {
    const opener = dialog('<button id="opener">open</button>');
    (opener.querySelector("button") as HTMLElement).focus();
    const first = dialog('<button id="f1">1</button><button id="f2">2</button>');
    const closeFirst = vi.fn();
    const offFirst = openModal(first, closeFirst);
    expect(focused()).toBe("f1");
    key("Tab");
    expect(focused()).toBe("f2");
    key("Tab");
    expect(focused()).toBe("f1");
    key("Tab", true);
    expect(focused()).toBe("f2");

    const second = dialog('<button id="s1">1</button>');
    const closeSecond = vi.fn();
    const offSecond = openModal(second, closeSecond);
    expect(focused()).toBe("s1");
    // Focus that wanders out is pulled back into the topmost dialog.
    (document.getElementById("f1") as HTMLElement).focus();
    expect(focused()).toBe("s1");
    key("Escape");
    expect(closeSecond).toHaveBeenCalledTimes(1);
    expect(closeFirst).not.toHaveBeenCalled();

    offSecond();
    expect(first.contains(document.activeElement)).toBe(true);
    // A native dialog element that is open takes the keys.
    const native = document.createElement("dialog");
    native.setAttribute("open", "");
    document.body.appendChild(native);
    key("Escape");
    expect(closeFirst).not.toHaveBeenCalled();
    native.remove();
    key("Escape");
    expect(closeFirst).toHaveBeenCalledTimes(1);
    offFirst();
    expect(focused()).toBe("opener");
  });

  it("does not give focus back to an element that left the document or became inert", () => {
    const opener = dialog('<button id="opener">open</button>');
    (opener.querySelector("button") as HTMLElement).focus();
    const d = dialog('<button id="x">x</button>');
    const off = openModal(d, vi.fn());
    opener.setAttribute("inert", "");
    off();
    expect(document.activeElement).not.toBe(document.getElementById("opener"));
  });
});
