// What the root derives from the account, as pure functions: the sidebar's chip, and what
// a game action or the settings' full check does.
import type { GameAction } from "./launch/status";
import { LOGGING_OUT } from "./profile/profileView";

export interface Chip {
  displayName: string;
  initials: string;
  skinData?: string;
  sub: string;
}

export function accountChip(userName: string | null, displayName: string, initials: string, skinData: string | undefined, loggingOut: boolean): Chip | null {
  if (!userName) return null;
  return { displayName, initials, skinData, sub: loggingOut ? LOGGING_OUT : "Профиль BRANTOVER" };
}

export interface ActionInputs {
  signedIn: boolean;
  loggingOut: boolean;
  updateRequired: boolean;
}

// Signed out, an action asks for a sign-in; during a logout it does nothing, and a launch
// waits for a required launcher update.
export function actionStep({ signedIn, loggingOut, updateRequired }: ActionInputs, action: GameAction): "signIn" | "none" | "run" {
  if (!signedIn) return "signIn";
  if (loggingOut || (action === "launch" && updateRequired)) return "none";
  return "run";
}
