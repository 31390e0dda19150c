// The registration dialog's state as one reducer. Each opening has its own number and
// starts from the form with only the login kept; an answer of an earlier opening changes
// nothing.
import type { Registration } from "./accountChecks";

export type RegistrationStage = "form" | "pending" | "completed" | "expired";

export interface RegistrationState {
  opening: number;
  stage: RegistrationStage;
  alphaKey: string;
  login: string;
  password: string;
  busy: boolean;
  error: string;
  registration: Registration | null;
  retry: number;
  copied: boolean;
}

type Field = "alphaKey" | "login" | "password";

export type RegistrationAction =
  | { type: "open" | "close"; opening: number }
  | { type: "field"; opening: number; field: Field; value: string }
  | { type: "busy"; opening: number }
  | { type: "registered"; opening: number; registration: Registration }
  // A request that ended: its error (or "" for none) and whether it was still the current one.
  | { type: "submitEnded"; opening: number; error: string; ownsBusy: boolean }
  | { type: "restarted"; opening: number; registration: Registration }
  | { type: "restartFailed"; opening: number; error: string; ownsBusy: boolean }
  | { type: "completed"; opening: number }
  | { type: "expired"; opening: number; error: string }
  | { type: "error"; opening: number; error: string }
  | { type: "copied"; opening: number }
  | { type: "retry"; opening: number };

export function freshRegistration(login = ""): RegistrationState {
  return { opening: 0, stage: "form", alphaKey: "", login, password: "", busy: false, error: "", registration: null, retry: 0, copied: false };
}

export function registrationReducer(state: RegistrationState, action: RegistrationAction): RegistrationState {
  if (action.type === "open" || action.type === "close") return { ...freshRegistration(state.login), opening: action.opening };
  if (action.opening !== state.opening) return state;
  switch (action.type) {
    case "field":
      return { ...state, [action.field]: action.value };
    case "busy":
      return { ...state, busy: true, error: "" };
    case "registered":
      return { ...state, registration: action.registration, stage: "pending", copied: false, busy: false, password: "", alphaKey: "" };
    case "submitEnded":
      return { ...state, error: action.error || state.error, busy: action.ownsBusy ? false : state.busy, password: "", alphaKey: "" };
    case "restarted":
      return { ...state, registration: action.registration, stage: "pending", copied: false, busy: false, error: "" };
    case "restartFailed":
      return { ...state, error: action.error || state.error, busy: action.ownsBusy ? false : state.busy };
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
