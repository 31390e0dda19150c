// The self-update widget tells the root view whether a mandatory launcher update is
// pending through this page-wide event, so the widget needs no handle on the root.
export const UPDATE_REQUIRED_EVENT = "launcher-update-required";

export function reportUpdateRequired(required: boolean): void {
  window.dispatchEvent(new CustomEvent<boolean>(UPDATE_REQUIRED_EVENT, { detail: required }));
}

// Calls `handler` with each report; the returned function stops listening.
export function onUpdateRequired(handler: (required: boolean) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<unknown>).detail === true);
  window.addEventListener(UPDATE_REQUIRED_EVENT, listener);
  return () => window.removeEventListener(UPDATE_REQUIRED_EVENT, listener);
}
