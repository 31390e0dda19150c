// The page's local storage. Every access is wrapped: a storage that throws (disabled,
// full, sandboxed) reads as empty and a failed write reports false, never an exception.

export const STORAGE_KEYS = {
  profileLookPrefix: "brantover.profile-look.v1:",
  profileSettings: "brantover.profile-settings",
  rememberedUsername: "tindervalley-launcher.remembered-username",
  newsSeen: "brantover.news.seen.v1",
  motion: "brantover.motion",
} as const;

// Keys of an older page that are removed from both storages at start.
export const RETIRED_KEYS = ["brantover.mock-user", "tindervalley-launcher.mock-session"] as const;

type Area = "local" | "session";

function area(which: Area): Storage {
  return which === "local" ? window.localStorage : window.sessionStorage;
}

export function readKey(key: string, which: Area = "local"): string | null {
  try {
    return area(which).getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string, which: Area = "local"): boolean {
  try {
    area(which).setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string, which: Area = "local"): boolean {
  try {
    area(which).removeItem(key);
    return true;
  } catch {
    return false;
  }
}

// The stored JSON value of `key`, or null when absent or unreadable.
export function readJson(key: string): unknown {
  const text = readKey(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function removeRetiredKeys(): void {
  for (const key of RETIRED_KEYS) {
    removeKey(key, "local");
    removeKey(key, "session");
  }
}
