// One opening of the sign-in dialog as a reducer, and what it shows. The login and the
// remember choice outlive the opening and live above it.
import { AccountError } from "./accountErrors";
import type { PendingDevice } from "./deviceClient";

export const DEVICE_POLL_MS = 3_000;

export type DevicePhase = "waiting" | "expired" | "revoked";

export interface SignInState {
  password: string;
  busy: boolean;
  error: string;
  pending: PendingDevice | null;
  receivedAt: number; // when the pending device came, where its countdown starts
  phase: DevicePhase;
}

export type SignInAction =
  | { type: "password"; password: string }
  | { type: "busy" }
  | { type: "pending"; device: PendingDevice; at: number }
  | { type: "loginFailed"; error: string }
  | { type: "error"; error: string; phase?: DevicePhase }
  | { type: "drop" };

export const freshSignIn = (): SignInState => ({ password: "", busy: false, error: "", pending: null, receivedAt: 0, phase: "waiting" });

export function signInReducer(state: SignInState, action: SignInAction): SignInState {
  switch (action.type) {
    case "password":
      return { ...state, password: action.password };
    case "busy":
      return { ...state, busy: true, error: "" };
    case "pending":
      return { ...state, pending: action.device, receivedAt: action.at, phase: "waiting", busy: false, password: "" };
    case "loginFailed":
      return { ...state, error: action.error, busy: false, password: "" };
    case "error":
      return { ...state, error: action.error, phase: action.phase ?? state.phase };
    case "drop":
      return { ...state, pending: null, phase: "waiting", error: "" };
  }
}

// A failed poll that ends the pending device; any other failure is shown and polling goes on.
export function endingPhase(failure: unknown): DevicePhase | undefined {
  const code = failure instanceof AccountError ? failure.code : "";
  return code === "DEVICE_EXPIRED" ? "expired" : code === "INVALID_DEVICE" ? "revoked" : undefined;
}

export interface SignInView {
  step: number;
  heading: string;
  deviceHeading: string;
  waiting: boolean; // the device waits for its confirmation
  dropLabel: string;
  canSubmit: boolean;
  underWay: boolean; // a login sent or a device waiting: what a launcher restart would lose
}

export function signInView(s: SignInState, login: string): SignInView {
  const waiting = s.pending !== null && s.phase === "waiting";
  return {
    step: s.pending ? 1 : 0,
    heading: s.pending ? "Подтверждение устройства" : "Вход в аккаунт",
    deviceHeading: waiting ? "Подтвердите устройство" : "Нужен новый запрос устройства",
    waiting,
    dropLabel: waiting ? "Отменить / войти заново" : "Получить новый QR",
    canSubmit: !s.busy && login !== "" && s.password !== "",
    underWay: s.busy || waiting,
  };
}
