// The profile look kept per device and account: cover colour, bio, interests, motion.
import { isRecord } from "../shared/checks";
import { readJson, STORAGE_KEYS, writeKey } from "../shared/storage";
import { firstChars } from "../shared/text";

export const LOOK_COLOURS = [
  { value: "#b58b60", name: "Медь" },
  { value: "#719b87", name: "Шалфей" },
  { value: "#708eb5", name: "Сталь" },
  { value: "#a783af", name: "Сирень" },
] as const;

export const DEFAULT_ACCENT = "#b58b60";

export interface ProfileLook {
  colour: string;
  bio: string;
  interests: string;
  minimal: boolean;
}

export function defaultLook(): ProfileLook {
  return { colour: DEFAULT_ACCENT, bio: "", interests: "", minimal: false };
}

const firstCharsOf = (value: unknown, count: number) => (typeof value === "string" ? firstChars(value, count) : "");

// The stored look of `platformUserId`; defaults without an account or a readable entry.
export function readLook(platformUserId: string | null): ProfileLook {
  if (!platformUserId) return defaultLook();
  const stored = readJson(STORAGE_KEYS.profileLookPrefix + platformUserId);
  if (!isRecord(stored)) return defaultLook();
  const entry = stored;
  const colour = LOOK_COLOURS.some((c) => c.value === entry.colour) ? (entry.colour as string) : DEFAULT_ACCENT;
  return {
    colour,
    bio: firstCharsOf(entry.bio, 120),
    interests: firstCharsOf(entry.interests, 80),
    minimal: entry.minimal === true,
  };
}

export function writeLook(platformUserId: string, look: ProfileLook): boolean {
  return writeKey(STORAGE_KEYS.profileLookPrefix + platformUserId, JSON.stringify(look));
}
