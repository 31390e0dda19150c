// The page's side of the native bridge. Inside the launcher the shell injects
// `window.__BRANTOVER_IPC__` (commands, events, window operations) and the marker flag
// `window.__BRANTOVER_SHELL__` before any page script runs.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface NativeEvent<T = Json> {
  event: string;
  payload: T;
}

interface NativeIpc {
  invoke(cmd: string, args?: Record<string, Json> | Uint8Array): Promise<Json>;
  window(op: string, args?: Record<string, Json>): Promise<Json>;
  listen(event: string, handler: (event: NativeEvent) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __BRANTOVER_IPC__?: NativeIpc;
    __BRANTOVER_SHELL__?: boolean;
  }
}

export function insideLauncher(): boolean {
  return typeof window !== "undefined" && window.__BRANTOVER_IPC__ !== undefined;
}

function ipc(): NativeIpc {
  const native = window.__BRANTOVER_IPC__;
  if (!native) throw new Error("native bridge is not available");
  return native;
}

// Resolves with the command's JSON result; rejects with its error text (a string).
export function invoke<T = Json>(cmd: string, args: Record<string, Json> = {}): Promise<T> {
  return ipc().invoke(cmd, args) as Promise<T>;
}

// Subscribes to a native event; resolves with the function that ends the subscription.
export function listen<T = Json>(event: string, handler: (event: NativeEvent<T>) => void) {
  return ipc().listen(event, handler as (event: NativeEvent) => void);
}

// Built-in operations of the window "main" (checked against its permission list).
export const mainWindow = {
  minimize: () => ipc().window("window.minimize"),
  toggleMaximize: () => ipc().window("window.toggle_maximize"),
  hide: () => ipc().window("window.hide"),
  close: () => ipc().window("window.close"),
  isMaximized: () => ipc().window("window.is_maximized") as Promise<boolean>,
  startDragging: () => ipc().window("window.start_dragging"),
  internalToggleMaximize: () => ipc().window("window.internal_toggle_maximize"),
};
