// The title bar moves the window: a left press outside its interactive elements starts
// dragging, a double click there toggles maximize.
import { insideLauncher, mainWindow } from "../shared/bridge";

export const DRAG_REGION_ATTRIBUTE = "data-brnt-drag-region";

const INTERACTIVE = "button, a, input, select, textarea, summary, label, [role=button], [role=switch], [role=link], [contenteditable], [tabindex]";

export function startsDrag(target: EventTarget | null, bar: Element): boolean {
  if (!(target instanceof Element) || !bar.contains(target)) return false;
  const interactive = target.closest(INTERACTIVE);
  return interactive === null || !bar.contains(interactive);
}

export function onDragPress(event: { button: number; target: EventTarget | null; currentTarget: Element; detail: number }) {
  if (!insideLauncher() || event.button !== 0 || event.detail > 1) return;
  if (startsDrag(event.target, event.currentTarget)) void mainWindow.startDragging().catch(() => undefined);
}

export function onDragDoubleClick(event: { button: number; target: EventTarget | null; currentTarget: Element }) {
  if (!insideLauncher() || event.button !== 0) return;
  if (startsDrag(event.target, event.currentTarget)) void mainWindow.internalToggleMaximize().catch(() => undefined);
}
