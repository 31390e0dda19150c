// One opening of the registration dialog as a reducer, what each status answer does, and
// what the dialog shows. The login outlives the opening and lives above it.
import type { Registration, RegistrationStatus } from "./accountChecks";
import { ACCOUNT_MESSAGES, AccountError, errorText } from "./accountErrors";
import type { Outcome } from "../shared/poll";

export const STATUS_POLL_MS = 3_000;
export const STATUS_RATE_LIMITED_MS = 15_000;

export type RegistrationStage = "form" | "pending" | "completed" | "expired";
export type RegistrationField = "alphaKey" | "login" | "password";

// The field a failed submit is about, where the focus goes back to; null for the others.
const FIELD_OF_CODE: Readonly<Record<string, RegistrationField>> = {
  INVALID_ALPHA_KEY: "alphaKey",
  INVALID_USERNAME: "login",
  USERNAME_UNAVAILABLE: "login",
  INVALID_PASSWORD: "password",
};

export function fieldInError(failure: unknown): RegistrationField | null {
  const code = failure instanceof AccountError ? failure.code : "";
  return Object.hasOwn(FIELD_OF_CODE, code) ? FIELD_OF_CODE[code] : null;
}

export interface RegistrationState {
  stage: RegistrationStage;
  alphaKey: string;
  password: string;
  busy: boolean;
  error: string;
  errorField: RegistrationField | null;
  registration: Registration | null;
  receivedAt: number; // when the shown code came, where its countdown starts
  retry: number; // "Повторить проверку" asks again
  copied: boolean;
}

export type RegistrationAction =
  | { type: "field"; field: "alphaKey" | "password"; value: string }
  | { type: "busy" }
  | { type: "registered"; registration: Registration; at: number }
  | { type: "submitFailed"; error: string; field: RegistrationField | null }
  | { type: "restarted"; registration: Registration; at: number }
  | { type: "restartFailed"; error: string }
  | { type: "completed" }
  | { type: "expired"; error: string }
  | { type: "error"; error: string }
  | { type: "copied" }
  | { type: "retry" };

export const freshRegistration = (): RegistrationState => ({
  stage: "form",
  alphaKey: "",
  password: "",
  busy: false,
  error: "",
  errorField: null,
  registration: null,
  receivedAt: 0,
  retry: 0,
  copied: false,
});

export function registrationReducer(state: RegistrationState, action: RegistrationAction): RegistrationState {
  switch (action.type) {
    case "field":
      return { ...state, [action.field]: action.value };
    case "busy":
      return { ...state, busy: true, error: "", errorField: null };
    case "registered":
    case "restarted":
      return { ...state, registration: action.registration, receivedAt: action.at, stage: "pending", copied: false, busy: false, error: "", password: "", alphaKey: "" };
    case "submitFailed":
      return { ...state, error: action.error, errorField: action.field, busy: false, password: "", alphaKey: "" };
    case "restartFailed":
      return { ...state, error: action.error, busy: false };
    case "completed":
      return { ...state, registration: null, stage: "completed" };
    case "expired":
      return { ...state, stage: "expired", error: action.error };
    case "error":
      return { ...state, error: action.error };
    case "copied":
      return { ...state, copied: true };
    case "retry":
      return { ...state, error: "", retry: state.retry + 1 };
  }
}

// What one status answer does, and the pause before the next ask (null: stop; after a
// failure other than 429, until "Повторить проверку").
export function statusStep(outcome: Outcome<RegistrationStatus>): { action: RegistrationAction; delay: number | null } {
  if (outcome.ok) {
    if (outcome.value.state === "COMPLETED") return { action: { type: "completed" }, delay: null };
    if (outcome.value.state === "EXPIRED") return { action: { type: "expired", error: ACCOUNT_MESSAGES.REGISTRATION_EXPIRED }, delay: null };
    return { action: { type: "error", error: "" }, delay: STATUS_POLL_MS };
  }
  const error = errorText(outcome.error);
  const status = outcome.error instanceof AccountError ? outcome.error.status : 0;
  if (status === 400 || status === 404 || status === 410) return { action: { type: "expired", error }, delay: null };
  return { action: { type: "error", error }, delay: status === 429 ? STATUS_RATE_LIMITED_MS : null };
}

const TEXTS: Record<RegistrationStage, string> = {
  form: "Введите альфа-ключ, создайте аккаунт и подтвердите его через Telegram. Ключ одноразовый.",
  completed: "Telegram подтверждён. Теперь войдите с вашим логином и паролем.",
  expired: "Получите новый QR/код для этого аккаунта. Если вы уже подтвердили аккаунт, попробуйте вход.",
  pending: "Откройте бота на телефоне и подтвердите регистрацию. Telegram и VPN на компьютере не нужны.",
};

const HEADINGS: Record<RegistrationStage, string> = {
  form: "Создание аккаунта",
  pending: "Подтверждение в Telegram",
  expired: "Подтверждение в Telegram",
  completed: "Аккаунт подтверждён",
};

export interface RegistrationView {
  step: number;
  heading: string;
  text: string;
  canSubmit: boolean;
  // A registration sent, waiting for Telegram, or expired with a new code on offer: what a
  // launcher restart would lose (the alpha key is spent once it is sent).
  underWay: boolean;
}

export function registrationView(s: RegistrationState, login: string): RegistrationView {
  return {
    step: s.stage === "form" ? 0 : s.stage === "completed" ? 2 : 1,
    heading: HEADINGS[s.stage],
    text: TEXTS[s.stage],
    canSubmit: !s.busy && login !== "" && s.password !== "" && s.alphaKey.trim() !== "",
    underWay: s.busy || s.stage === "pending" || (s.stage === "expired" && s.registration !== null),
  };
}
