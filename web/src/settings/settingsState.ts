// The settings panel's state as one reducer. Every opening starts clean and has its own
// number; an answer carries the number of the opening that asked, and one from an earlier
// opening changes nothing.
import type { LauncherSettings, MemoryInfo } from "./launcherSettings";

export interface SettingsState {
  opening: number;
  memory: MemoryInfo | null;
  loaded: LauncherSettings | null;
  copy: LauncherSettings | null;
  saving: boolean;
  note: string;
  minimal: boolean;
  discord: boolean | null;
  discordBusy: boolean;
}

export type SettingsAction =
  | { type: "open"; opening: number; minimal: boolean; note: string }
  | { type: "close"; opening: number }
  | { type: "memory"; opening: number; memory: MemoryInfo }
  | { type: "settings"; opening: number; settings: LauncherSettings }
  | { type: "discord"; opening: number; on: boolean }
  | { type: "note"; opening: number; note: string }
  | { type: "edit"; opening: number; change: (s: LauncherSettings) => LauncherSettings }
  | { type: "saving"; opening: number }
  | { type: "saved"; opening: number; settings: LauncherSettings; note: string }
  | { type: "saveFailed"; opening: number; note: string }
  | { type: "motion"; opening: number; minimal: boolean }
  | { type: "discordSaving"; opening: number }
  | { type: "discordSaved"; opening: number; on: boolean }
  | { type: "discordFailed"; opening: number; note: string };

export function closedSettings(minimal = false): SettingsState {
  return { opening: 0, memory: null, loaded: null, copy: null, saving: false, note: "", minimal, discord: null, discordBusy: false };
}

export function settingsReducer(state: SettingsState, action: SettingsAction): SettingsState {
  if (action.type === "open") return { ...closedSettings(action.minimal), opening: action.opening, note: action.note };
  // A closed panel takes a number of its own, so answers still under way are dropped.
  if (action.type === "close") return { ...state, opening: action.opening, saving: false, discordBusy: false };
  if (action.opening !== state.opening) return state;
  switch (action.type) {
    case "memory":
      return { ...state, memory: action.memory };
    case "settings":
      return { ...state, loaded: action.settings, copy: action.settings };
    case "discord":
      return { ...state, discord: action.on };
    case "note":
      return { ...state, note: action.note };
    case "edit":
      return state.copy ? { ...state, copy: action.change(state.copy), note: "" } : state;
    case "saving":
      return { ...state, saving: true };
    case "saved":
      return { ...state, saving: false, loaded: action.settings, note: action.note };
    case "saveFailed":
      return { ...state, saving: false, note: action.note };
    case "motion":
      return { ...state, minimal: action.minimal };
    case "discordSaving":
      return { ...state, discordBusy: true };
    case "discordSaved":
      return { ...state, discordBusy: false, discord: action.on };
    case "discordFailed":
      return { ...state, discordBusy: false, note: action.note };
  }
}
