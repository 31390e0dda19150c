// What the profile screens show, derived from the last profile answer, the stored profile
// settings and the account.
import type { PlayerProfile, ProfileAnswer } from "./profile";
import type { ProfileSettings } from "./profileSettings";

const ROLE_NAMES: Record<string, string> = {
  OWNER: "Глава города",
  ADMIN: "Заместитель",
  ENGINEER: "Инженер",
  TREASURER: "Казначей",
  BUILDER: "Строитель",
  RESIDENT: "Житель",
};

export const LOADING_TEXT = "Загрузка…";
// Shown on the logout button and in the sidebar's account chip while a logout runs.
export const LOGGING_OUT = "Выходим из аккаунта…";
const AWAITING_SYNC = "Ожидает синхронизации";

export function roleName(role: string): string {
  return Object.hasOwn(ROLE_NAMES, role) ? ROLE_NAMES[role] : "Не указана";
}

// Game ticks (20 a second) as whole minutes, hours from 60 minutes on.
export function playTime(ticks: number | null): string {
  if (ticks === null) return "Ещё нет данных";
  const minutes = Math.floor(ticks / 1200);
  if (minutes < 60) return `${minutes} мин`;
  return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
}

export function initialsOf(name: string): string {
  return Array.from(name).slice(0, 2).join("").toUpperCase();
}

// Whole days from `registeredAt` to `now`.
export function daysSince(registeredAt: string, now: number): number {
  return Math.floor((now - Date.parse(registeredAt)) / 86_400_000);
}

export const formatDate = (value: string) => new Date(value).toLocaleDateString("ru-RU");
const formatTime = (value: string) => new Date(value).toLocaleTimeString("ru-RU");

export interface ProfileView {
  displayName: string;
  initials: string;
  subtitle: string;
  role: string;
  city: string;
  registered: string;
  playTime: string;
  accountId: string;
  syncLine: string;
}

export interface ProfileSources {
  userName: string | null;
  platformUserId: string | null;
  settings: ProfileSettings;
  answer: ProfileAnswer | null;
  failed: boolean;
}

export function displayNameOf(s: Pick<ProfileSources, "userName" | "settings" | "answer">): string {
  if (!s.userName) return "Гость";
  return s.settings.displayName || s.answer?.profile.username || s.userName || "Игрок";
}

function syncLine(profile: PlayerProfile | undefined, failed: boolean): string {
  if (failed) return "Не удалось обновить данные · показаны последние полученные";
  if (!profile) return "Получаем данные игрового сервера…";
  const state = profile.cityState === "CURRENT" ? "актуальна" : "ожидается";
  const observed = profile.cityObservedAt ? ` · ${formatTime(profile.cityObservedAt)}` : "";
  return `Синхронизация ${state}${observed}`;
}

export function profileView(s: ProfileSources): ProfileView {
  const p = s.answer?.profile;
  const unknown = p?.cityState === "UNKNOWN";
  let city = s.failed ? "Нет соединения" : LOADING_TEXT;
  if (p) city = unknown ? AWAITING_SYNC : p.city || "Без города";
  return {
    displayName: displayNameOf(s),
    initials: initialsOf(s.settings.displayName),
    subtitle: `Игровой ник: ${p?.username ?? s.userName ?? ""}`,
    role: !p ? LOADING_TEXT : unknown ? AWAITING_SYNC : p.role ? roleName(p.role) : "Без городской роли",
    city,
    registered: p ? formatDate(p.registeredAt) : LOADING_TEXT,
    playTime: p ? playTime(p.playTicks) : LOADING_TEXT,
    accountId: s.platformUserId ?? "",
    syncLine: syncLine(p, s.failed),
  };
}
