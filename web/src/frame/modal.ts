// The modal layer every dialog and panel uses: a stack of open dialogs, focus placed on
// open, kept inside the topmost dialog, and returned when the last one closes.

const FOCUSABLE = [
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]",
].join(",");

function hiddenOrInert(element: HTMLElement, container: HTMLElement): boolean {
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    if (node.hidden || node.hasAttribute("inert") || window.getComputedStyle(node).display === "none") return true;
    if (node !== element && node.tagName === "DETAILS" && !(node as HTMLDetailsElement).open) {
      // A closed details element shows only its own summary.
      const summary = node.querySelector(":scope > summary");
      if (summary !== element) return true;
    }
    if (node === container) break;
  }
  return window.getComputedStyle(element).visibility === "hidden";
}

// The dialog's focusable elements in document order.
export function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) => {
    if (element.tabIndex < 0) return false;
    return !hiddenOrInert(element, container);
  });
}

// Where focus goes when a dialog opens.
export function initialFocus(container: HTMLElement): HTMLElement {
  const candidates = focusables(container);
  const chosen = candidates.find(marked);
  if (chosen) return chosen;
  const input = candidates.find((e) => e.tagName === "INPUT" && !(e as HTMLInputElement).disabled);
  return input ?? candidates[0] ?? container;
}

interface Entry {
  container: HTMLElement;
  close: () => void;
  watch: MutationObserver;
  last: HTMLElement | null; // the element inside that last had focus
  // Set while focus waits on the dialog itself because its element went busy (disabled
  // with every field): the element to go back to once the dialog has one again.
  parked: HTMLElement | null;
}

const marked = (e: HTMLElement) => e.hasAttribute("autofocus") || e.dataset.autofocus !== undefined;

const stack: Entry[] = [];
let returnTo: Element | null = null;
const listeners = new Set<() => void>();

function top(): Entry | undefined {
  return stack[stack.length - 1];
}

function nativeDialogOpen(): boolean {
  return document.querySelector("dialog[open]") !== null;
}

function onKeyDown(event: KeyboardEvent): void {
  const entry = top();
  if (!entry || nativeDialogOpen()) return;
  if (event.key === "Escape") {
    event.preventDefault();
    entry.close();
    return;
  }
  if (event.key !== "Tab") return;
  const items = focusables(entry.container);
  event.preventDefault();
  if (items.length === 0) {
    entry.container.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}

function onFocusIn(event: FocusEvent): void {
  const entry = top();
  if (!entry || nativeDialogOpen()) return;
  const target = event.target as Node | null;
  if (target && !entry.container.contains(target)) initialFocus(entry.container).focus();
  else if (target instanceof HTMLElement && target !== entry.container) {
    entry.last = target;
    entry.parked = null;
  }
}

// A focused element that is removed, disabled or hidden takes the focus with it, and no
// focus event says so: after each change of the topmost dialog's content, focus that has
// left it is put back.
function keepFocusInside(entry: Entry): void {
  if (top() !== entry || nativeDialogOpen()) return;
  const active = document.activeElement;
  const candidates = focusables(entry.container);
  if (active === entry.container && entry.parked) {
    // Back from a busy state: the field in error, else where focus was, else a field or a
    // marked element of the new content.
    const next =
      candidates.find((e) => e.getAttribute("aria-invalid") === "true") ??
      (candidates.includes(entry.parked) ? entry.parked : candidates.find((e) => marked(e) || e.tagName === "INPUT"));
    next?.focus();
    return;
  }
  const inside = active instanceof HTMLElement && entry.container.contains(active) && (active === entry.container || candidates.includes(active));
  if (inside) return;
  // A field or a marked element of the new content, else the dialog itself until it has
  // one again: never a button that a key press meant for the lost element would then press.
  const next = candidates.find((e) => marked(e) || e.tagName === "INPUT");
  if (next) return next.focus();
  const lost = entry.last;
  entry.container.focus();
  entry.parked = lost ?? entry.container;
}

// Where focus goes when the last dialog closes and the element it came from is gone:
// the page's main area, so the next Tab starts in the page rather than at its top.
function fallbackFocus(): HTMLElement | null {
  return document.querySelector<HTMLElement>("main[tabindex]");
}

function announce(): void {
  for (const listener of listeners) listener();
}

// Registers an open dialog; the returned function takes it off the stack.
export function openModal(container: HTMLElement, close: () => void): () => void {
  if (stack.length === 0) {
    returnTo = document.activeElement;
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn, true);
  }
  const entry: Entry = { container, close, watch: new MutationObserver(() => keepFocusInside(entry)), last: null, parked: null };
  entry.watch.observe(container, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "hidden", "inert"] });
  stack.push(entry);
  initialFocus(container).focus();
  announce();
  return () => {
    const at = stack.indexOf(entry);
    if (at < 0) return;
    entry.watch.disconnect();
    stack.splice(at, 1);
    announce();
    if (stack.length > 0) {
      if (at === stack.length && !top()!.container.contains(document.activeElement)) initialFocus(top()!.container).focus();
      return;
    }
    document.removeEventListener("keydown", onKeyDown, true);
    document.removeEventListener("focusin", onFocusIn, true);
    const target = returnTo as HTMLElement | null;
    returnTo = null;
    if (target && target.isConnected && !target.closest("[inert]") && typeof target.focus === "function") target.focus();
    else fallbackFocus()?.focus();
  };
}

// Told whenever a dialog opens or closes.
export function subscribeModals(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function openModalCount(): number {
  return stack.length;
}
