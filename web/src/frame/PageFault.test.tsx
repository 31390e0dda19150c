import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { PAGE_FAULT_TEXT, PageFault } from "./PageFault";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

// What a view does when a native answer hands it an object where it expects text.
function Broken(): never {
  throw new Error("Objects are not valid as a React child");
}

it("a view that throws leaves the title bar with its window buttons and one plain line", () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  act(() => root.render(<PageFault><Broken /></PageFault>));
  expect(host.querySelector(".titlebar")).not.toBeNull();
  const buttons = Array.from(host.querySelectorAll(".titlebar button")).map((b) => b.getAttribute("aria-label"));
  expect(buttons).toEqual(["Скрыть в трей", "Свернуть", "Развернуть", "Закрыть"]);
  expect(host.querySelector('[role="alert"]')?.textContent).toBe(PAGE_FAULT_TEXT);
  act(() => root.unmount());
});
