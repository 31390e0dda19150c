// Motion and accent colour of the page, from the motion key and the profile look.
import { readLook, type ProfileLook, DEFAULT_ACCENT } from "./profileLook";
import { readKey, STORAGE_KEYS } from "../shared/storage";

export type Motion = "minimal" | "normal";

// The page-wide event that asks every view to re-read the appearance.
export const APPEARANCE_EVENT = "profile-appearance";

export function chooseMotion(stored: string | null, look: ProfileLook): Motion {
  if (stored === "minimal") return "minimal";
  if (stored === null) return look.minimal ? "minimal" : "normal";
  return "normal";
}

export function applyAppearance(platformUserId: string | null): void {
  let motion: Motion = "normal";
  let accent = DEFAULT_ACCENT;
  try {
    const look = readLook(platformUserId);
    motion = chooseMotion(readKey(STORAGE_KEYS.motion), look);
    accent = look.colour;
  } catch {
    // Defaults stand.
  }
  const root = document.documentElement;
  root.dataset.motion = motion;
  root.style.setProperty("--profile-accent", accent);
}

export function announceAppearance(): void {
  window.dispatchEvent(new Event(APPEARANCE_EVENT));
}
