// The page's side of the native bridge. Inside the launcher the shell injects
// `window.__BRANTOVER_IPC__` (commands, events, window operations) and the marker flag
// `window.__BRANTOVER_SHELL__` before any page script runs.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface NativeEvent<T = Json> {
  event: string;
  payload: T;
}

// One command of a batch, and what it answered.
export interface Call {
  cmd: string;
  args?: Record<string, Json>;
}
export type Settled = { ok: true; value: Json } | { ok: false; error: string };

interface NativeIpc {
  invoke(cmd: string, args?: Record<string, Json> | Uint8Array): Promise<Json>;
  invokeAll(calls: Call[]): Promise<Settled[]>;
  window(op: string, args?: Record<string, Json>): Promise<Json>;
  listen(event: string, handler: (event: NativeEvent) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __BRANTOVER_IPC__?: NativeIpc;
    __BRANTOVER_SHELL__?: boolean;
  }
}

// The page runs inside the launcher when the shell's bridge object is there.
export function insideLauncher(): boolean {
  return typeof window !== "undefined" && window.__BRANTOVER_IPC__ !== undefined;
}

// The shell's marker flag: present in exactly the same cases as the bridge.
export function shellMarker(): boolean {
  return typeof window !== "undefined" && window.__BRANTOVER_SHELL__ === true;
}

function ipc(): NativeIpc {
  const native = window.__BRANTOVER_IPC__;
  if (!native) throw new Error("native bridge is not available");
  return native;
}

// Resolves with the command's JSON result; rejects with its error text (a string).
export function invoke<T = Json>(cmd: string, args: Record<string, Json> = {}): Promise<T> {
  try {
    return ipc().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// Commands the page always asks together, in one round trip: resolves with each one's
// answer, in order. Only for quick commands, as the reply waits for the slowest.
export function invokeAll(calls: Call[]): Promise<Settled[]> {
  try {
    return ipc().invokeAll(calls);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes to a native event; resolves with the function that ends the subscription.
export function listen<T = Json>(event: string, handler: (event: NativeEvent<T>) => void) {
  try {
    return ipc().listen(event, handler as (event: NativeEvent) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}

// The native side emits this whenever the main window's size changes.
export const RESIZED_EVENT = "window-resized";
export const GAME_JOB_EVENT = "game-job";

function op(name: string) {
  return () => {
    try {
      return ipc().window(name);
    } catch (error) {
      return Promise.reject(error);
    }
  };
}

// Built-in operations of the window "main" (checked against its permission list).
export const mainWindow = {
  minimize: op("window.minimize"),
  toggleMaximize: op("window.toggle_maximize"),
  hide: op("window.hide"),
  close: op("window.close"),
  isMaximized: op("window.is_maximized") as () => Promise<boolean>,
  startDragging: op("window.start_dragging"),
  internalToggleMaximize: op("window.internal_toggle_maximize"),
  onResized: (handler: () => void) => listen(RESIZED_EVENT, handler),
};
