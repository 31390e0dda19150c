// The device-trust operations of the native side (inside the launcher only).
import { isDeviceLink } from "./accountChecks";
import { isDate, isRecord, isUuid } from "../shared/checks";
import { AccountError, isSuccess } from "./accountErrors";
import { insideLauncher, invoke, type Json } from "../shared/bridge";

export interface Account {
  status: "AUTHENTICATED";
  platformUserId: string;
  username: string;
}

interface DeviceResponse {
  status: number;
  body: unknown;
}

export type DeviceOperation = "begin" | "poll" | "restore" | "logout" | "cancel";

const ACCOUNT_NAME = /^[a-z][a-z0-9_]{2,31}$/;
const DEVICE_CODES = new Set([
  "INVALID_LOGIN",
  "INVALID_DEVICE",
  "DEVICE_EXPIRED",
  "DEVICE_LIMIT",
  "RATE_LIMITED",
  "VERIFICATION_NOT_CONFIGURED",
]);

function bodyCode(body: unknown): unknown {
  return isRecord(body) ? body.code : undefined;
}

// The error code of a device answer outside 200 to 299.
export function deviceCode(operation: DeviceOperation, status: number, body: unknown): string {
  const code = bodyCode(body);
  if (operation === "begin" && status === 400 && code === "INVALID_DEVICE") return "DEVICE_ENROLLMENT_FAILED";
  if (operation === "poll" && (status === 401 || status === 404)) return "INVALID_DEVICE";
  if (typeof code === "string" && DEVICE_CODES.has(code)) return code;
  return "BACKEND_ERROR";
}

export function isAccount(value: unknown): value is Account {
  if (!isRecord(value)) return false;
  const a = value;
  return (
    a.status === "AUTHENTICATED" &&
    isUuid(a.platformUserId) &&
    typeof a.username === "string" &&
    ACCOUNT_NAME.test(a.username)
  );
}

// One device operation; the answer's body, or the account error of its status.
export async function deviceRequest(operation: DeviceOperation, extra: Record<string, Json> = {}): Promise<unknown> {
  if (!insideLauncher()) throw new AccountError("NATIVE_REQUIRED");
  let answer: DeviceResponse;
  try {
    answer = await invoke<DeviceResponse>("device_request", { operation, ...extra });
  } catch {
    throw new AccountError("NETWORK_ERROR");
  }
  if (!isSuccess(answer.status)) throw new AccountError(deviceCode(operation, answer.status, answer.body), answer.status);
  return answer.body;
}

export interface PendingDevice {
  telegramDeepLink: string;
  expiresAt: string;
}

export async function beginDevice(login: string, password: string): Promise<PendingDevice> {
  const body = await deviceRequest("begin", { username: login.trim(), password });
  if (!isRecord(body) || !isDeviceLink(body.telegramDeepLink) || !isDate(body.expiresAt)) throw new AccountError("INVALID_RESPONSE");
  return { telegramDeepLink: body.telegramDeepLink as string, expiresAt: body.expiresAt };
}

// Nothing while the player has not confirmed yet; the account once they have.
export async function pollDevice(): Promise<Account | null> {
  const body = await deviceRequest("poll");
  const state = isRecord(body) ? body.state : undefined;
  if (state === "PENDING") return null;
  if (state === "REVOKED") throw new AccountError("INVALID_DEVICE");
  if (!isAccount(body)) throw new AccountError("INVALID_RESPONSE");
  return body;
}

export async function cancelDevice(): Promise<void> {
  await deviceRequest("cancel");
}

export async function restoreDevice(): Promise<Account | null> {
  const body = await deviceRequest("restore");
  if (body === null || body === undefined) return null;
  if (!isAccount(body)) throw new AccountError("INVALID_RESPONSE");
  return body;
}

export async function logoutDevice(): Promise<void> {
  await deviceRequest("logout");
}
