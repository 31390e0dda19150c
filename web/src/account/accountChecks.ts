// Checks of what the player types and of what the backend answers, for registration and
// device sign-in.
import { AccountError } from "./accountErrors";
import { isDate, isRecord, isUuid } from "../shared/checks";
import { charCount } from "../shared/text";
import { config } from "../shared/config";

const LOGIN = /^[A-Za-z][A-Za-z0-9_]{2,31}$/;
const ALPHA_KEY = /^[A-Za-z0-9_-]{43}$/;
const POLLING_TOKEN = /^[A-Za-z0-9_-]{32,64}$/;
const RESTART_TOKEN = /^[A-Za-z0-9_-]{43}$/;
const CODE_GROUP = "[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{5}";
const VERIFICATION_CODE = new RegExp(`^${CODE_GROUP}-${CODE_GROUP}$`);
const BOT = /^\/[A-Za-z0-9_]{5,32}$/;
const START = /^[A-Za-z0-9_-]{32,64}$/;
const DEVICE_START = /^d_[A-Za-z0-9_-]{43}$/;

export function checkLogin(login: string): string {
  const trimmed = login.trim();
  if (!LOGIN.test(trimmed)) throw new AccountError("INVALID_USERNAME");
  return trimmed;
}

// At least 12 characters counted as code points, at most 72 bytes of UTF-8.
export function checkPassword(password: string): string {
  const points = charCount(password);
  const bytes = new TextEncoder().encode(password).length;
  if (points < 12 || bytes > 72) throw new AccountError("INVALID_PASSWORD");
  return password;
}

export function checkAlphaKey(key: string): string {
  const trimmed = key.trim();
  if (!ALPHA_KEY.test(trimmed)) throw new AccountError("INVALID_ALPHA_KEY");
  return trimmed;
}


// The "start" value of a valid Telegram deep link, or null.
export function telegramStart(link: unknown, host: string = config.telegramHost): string | null {
  if (typeof link !== "string") return null;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || host === "" || url.hostname !== host.toLowerCase() || url.port !== "") return null;
  if (url.username !== "" || url.password !== "" || url.hash !== "" || link.includes("#")) return null;
  if (!BOT.test(url.pathname)) return null;
  const params = Array.from(url.searchParams.keys());
  if (params.length !== 1 || params[0] !== "start") return null;
  const value = url.search.slice("?start=".length);
  if (!url.search.startsWith("?start=") || !START.test(value)) return null;
  return value;
}

export const isTelegramLink = (link: unknown, host?: string) => telegramStart(link, host) !== null;

export function isDeviceLink(link: unknown, host?: string): boolean {
  const start = telegramStart(link, host);
  return start !== null && DEVICE_START.test(start);
}

// The bot's name: the link's path without its "/".
export function botName(link: string): string {
  return new URL(link).pathname.slice(1);
}

export interface Registration {
  registrationId: string;
  pollingToken: string;
  telegramDeepLink: string;
  expiresAt: string;
  verificationCode: string;
}

export interface RegistrationStatus {
  state: "PENDING" | "COMPLETED" | "EXPIRED";
  expiresAt: string;
  platformUserId?: string;
}

function record(value: unknown): Record<string, unknown> {
  if (!isRecord(value)) throw new AccountError("INVALID_RESPONSE");
  return value;
}

export function checkRegistration(value: unknown): Registration {
  const r = record(value);
  const ok =
    isUuid(r.registrationId) &&
    typeof r.pollingToken === "string" &&
    POLLING_TOKEN.test(r.pollingToken) &&
    isTelegramLink(r.telegramDeepLink) &&
    isDate(r.expiresAt) &&
    typeof r.verificationCode === "string" &&
    VERIFICATION_CODE.test(r.verificationCode);
  if (!ok) throw new AccountError("INVALID_RESPONSE");
  return {
    registrationId: r.registrationId as string,
    pollingToken: r.pollingToken as string,
    telegramDeepLink: r.telegramDeepLink as string,
    expiresAt: r.expiresAt as string,
    verificationCode: r.verificationCode as string,
  };
}

// A restart answer: a registration of the same id with a polling token of exactly 43.
export function checkRestart(value: unknown, current: Registration): Registration {
  const next = checkRegistration(value);
  if (next.registrationId !== current.registrationId || !RESTART_TOKEN.test(next.pollingToken))
    throw new AccountError("INVALID_RESPONSE");
  return next;
}

export function checkRegistrationStatus(value: unknown): RegistrationStatus {
  const r = record(value);
  const stateOk = r.state === "PENDING" || r.state === "COMPLETED" || r.state === "EXPIRED";
  if (!stateOk || !isDate(r.expiresAt) || (r.state === "COMPLETED" && !isUuid(r.platformUserId)))
    throw new AccountError("INVALID_RESPONSE");
  return { state: r.state as RegistrationStatus["state"], expiresAt: r.expiresAt, platformUserId: r.platformUserId as string | undefined };
}

// Whole seconds left until `expiresAt`, rounded up, never below 0.
export function secondsLeft(expiresAt: string, now: number): number {
  return Math.max(0, Math.ceil((Date.parse(expiresAt) - now) / 1000));
}

export function countdownText(seconds: number): string {
  if (seconds <= 0) return "Проверяем срок действия на сервере…";
  const minutes = Math.floor(seconds / 60);
  return `Код действует ещё ${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}
