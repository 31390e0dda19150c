// The sign-in dialog's state as one reducer. Each opening has its own number and starts
// from the form with only the login and the remember choice kept; an answer of an earlier
// opening changes nothing.
import type { PendingDevice } from "./deviceClient";

export type DevicePhase = "waiting" | "expired" | "revoked";

export interface SignInState {
  opening: number;
  login: string;
  password: string;
  remember: boolean;
  busy: boolean;
  error: string;
  pending: PendingDevice | null;
  phase: DevicePhase;
}

export type SignInAction =
  | { type: "open" | "close"; opening: number }
  | { type: "login"; login: string } // also a name handed over by a finished registration
  | { type: "password"; opening: number; password: string }
  | { type: "remember"; opening: number; remember: boolean }
  | { type: "busy"; opening: number }
  | { type: "pending"; opening: number; device: PendingDevice }
  // A login attempt that ended: its error (or "" for none) and whether it was still the current one.
  | { type: "loginEnded"; opening: number; error: string; ownsBusy: boolean }
  | { type: "error"; opening: number; error: string; phase?: DevicePhase }
  | { type: "drop"; opening: number };

export function freshSignIn(login: string): SignInState {
  return { opening: 0, login, password: "", remember: true, busy: false, error: "", pending: null, phase: "waiting" };
}

export function signInReducer(state: SignInState, action: SignInAction): SignInState {
  if (action.type === "open" || action.type === "close")
    return { ...freshSignIn(state.login), remember: state.remember, opening: action.opening };
  if (action.type === "login") return { ...state, login: action.login };
  if (action.opening !== state.opening) return state;
  switch (action.type) {
    case "password":
      return { ...state, password: action.password };
    case "remember":
      return { ...state, remember: action.remember };
    case "busy":
      return { ...state, busy: true, error: "" };
    case "pending":
      return { ...state, pending: action.device, phase: "waiting", busy: false, password: "" };
    case "loginEnded":
      return { ...state, error: action.error || state.error, busy: action.ownsBusy ? false : state.busy, password: "" };
    case "error":
      return { ...state, error: action.error, phase: action.phase ?? state.phase };
    case "drop":
      return { ...state, pending: null, phase: "waiting", error: "" };
  }
}
