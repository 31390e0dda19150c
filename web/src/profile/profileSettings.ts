// Display name, Telegram and city per user, stored on this device.
import { isRecord } from "../shared/checks";
import { readJson, STORAGE_KEYS, writeKey } from "../shared/storage";

export interface ProfileSettings {
  displayName: string;
  telegram: string;
  city: string;
}

export function signedOutSettings(): ProfileSettings {
  return { displayName: "", telegram: "@", city: "" };
}

export function readProfileSettings(userName: string | null): ProfileSettings {
  if (!userName) return signedOutSettings();
  const fallback = { displayName: userName, telegram: "", city: "Не выбран" };
  const stored = readJson(STORAGE_KEYS.profileSettings);
  if (!isRecord(stored)) return fallback;
  const key = userName.toLowerCase();
  const e = Object.hasOwn(stored, key) ? stored[key] : undefined;
  if (!isRecord(e)) return fallback;
  return {
    displayName: typeof e.displayName === "string" ? e.displayName : fallback.displayName,
    telegram: typeof e.telegram === "string" ? e.telegram : fallback.telegram,
    city: typeof e.city === "string" ? e.city : fallback.city,
  };
}

// Stores `settings` (trimmed) for `userName`, keeping the other users' entries.
export function writeProfileSettings(userName: string, settings: ProfileSettings): boolean {
  const stored = readJson(STORAGE_KEYS.profileSettings);
  const all: Record<string, unknown> = isRecord(stored) ? { ...stored } : {};
  all[userName.toLowerCase()] = {
    displayName: settings.displayName.trim(),
    telegram: settings.telegram.trim(),
    city: settings.city.trim(),
  };
  return writeKey(STORAGE_KEYS.profileSettings, JSON.stringify(all));
}
