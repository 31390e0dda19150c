// The player's profile from the native side, checked before it is shown.
import { invoke } from "../shared/bridge";
import { isDate, isRecord, isWhole } from "../shared/checks";

export interface PlayerProfile {
  username: string;
  registeredAt: string;
  city: string;
  role: string;
  cityState: "CURRENT" | "STALE" | "UNKNOWN";
  playTicks: number | null;
  cityObservedAt?: string;
}

export interface ProfileAnswer {
  profile: PlayerProfile;
  skinData?: string;
}

export const PROFILE_REFRESH_MS = 60_000;

// A skin as the profile answer carries it and the avatar draws it.
export const SKIN_DATA = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

export function checkProfile(value: unknown): ProfileAnswer {
  const bad = () => new Error("invalid profile");
  if (!isRecord(value) || !isRecord(value.profile)) throw bad();
  const answer = value;
  const p = value.profile;
  const ok =
    typeof p.username === "string" &&
    isDate(p.registeredAt) &&
    typeof p.city === "string" &&
    typeof p.role === "string" &&
    (p.cityState === "CURRENT" || p.cityState === "STALE" || p.cityState === "UNKNOWN") &&
    (p.playTicks === null || isWhole(p.playTicks)) &&
    (p.cityObservedAt === undefined || p.cityObservedAt === null || isDate(p.cityObservedAt)) &&
    (answer.skinData === undefined || answer.skinData === null || (typeof answer.skinData === "string" && SKIN_DATA.test(answer.skinData)));
  if (!ok) throw bad();
  return {
    profile: {
      username: p.username as string,
      registeredAt: p.registeredAt as string,
      city: p.city as string,
      role: p.role as string,
      cityState: p.cityState as PlayerProfile["cityState"],
      playTicks: p.playTicks as number | null,
      ...(typeof p.cityObservedAt === "string" ? { cityObservedAt: p.cityObservedAt } : {}),
    },
    skinData: typeof answer.skinData === "string" ? answer.skinData : undefined,
  };
}

export async function loadProfile(): Promise<ProfileAnswer> {
  return checkProfile(await invoke("launcher_profile"));
}
