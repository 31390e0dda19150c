// One opening of the settings panel as a reducer, and what it shows. The game settings and
// the Discord switch each keep their own failure text, beside what they leave off; the
// footer note is for what the player just did.
import { isDirty, memoryAlert, MIN_MEMORY_GB, TEXTS, type LauncherSettings, type MemoryInfo } from "./launcherSettings";

export interface SettingsState {
  memory: MemoryInfo | null;
  loaded: LauncherSettings | null;
  copy: LauncherSettings | null;
  saving: boolean;
  note: string;
  gameNote: string; // why the game settings are off
  discordNote: string; // why the Discord switch is off
  minimal: boolean;
  discord: boolean | null;
  discordBusy: boolean;
}

export type SettingsAction =
  | { type: "memory"; memory: MemoryInfo }
  | { type: "settings"; settings: LauncherSettings }
  | { type: "settingsFailed" }
  | { type: "discord"; on: boolean }
  | { type: "discordUnavailable" }
  | { type: "note"; note: string }
  | { type: "edit"; change: (s: LauncherSettings) => LauncherSettings }
  | { type: "saving" }
  | { type: "saved"; settings: LauncherSettings }
  | { type: "saveFailed" }
  | { type: "motion"; minimal: boolean }
  | { type: "discordSaving" }
  | { type: "discordSaved"; on: boolean }
  | { type: "discordFailed" };

// Outside the launcher the game settings are off from the start.
export function openedSettings(minimal: boolean, inside: boolean): SettingsState {
  return {
    memory: null,
    loaded: null,
    copy: null,
    saving: false,
    note: "",
    gameNote: inside ? "" : TEXTS.unavailable,
    discordNote: "",
    minimal,
    discord: null,
    discordBusy: false,
  };
}

export function settingsReducer(state: SettingsState, action: SettingsAction): SettingsState {
  switch (action.type) {
    case "memory":
      return { ...state, memory: action.memory };
    case "settings":
      return { ...state, loaded: action.settings, copy: action.settings };
    case "settingsFailed":
      return { ...state, gameNote: TEXTS.unavailable };
    case "discord":
      return { ...state, discord: action.on };
    case "discordUnavailable":
      return { ...state, discordNote: TEXTS.discordUnavailable };
    case "note":
      return { ...state, note: action.note };
    case "edit":
      return state.copy ? { ...state, copy: action.change(state.copy), note: "" } : state;
    case "saving":
      return { ...state, saving: true };
    case "saved":
      return { ...state, saving: false, loaded: action.settings, note: TEXTS.saved };
    case "saveFailed":
      return { ...state, saving: false, note: TEXTS.saveFailed };
    case "motion":
      return { ...state, minimal: action.minimal };
    case "discordSaving":
      return { ...state, discordBusy: true };
    case "discordSaved":
      return { ...state, discordBusy: false, discord: action.on };
    case "discordFailed":
      return { ...state, discordBusy: false, note: TEXTS.discordFailed };
  }
}

export interface SettingsView {
  dirty: boolean;
  gameLocked: boolean; // the game settings can't be changed now
  memoryOff: boolean;
  memoryAlert: boolean;
  note: string;
  canSave: boolean;
}

export function settingsView(s: SettingsState): SettingsView {
  const dirty = s.copy !== null && s.loaded !== null && isDirty(s.copy, s.loaded);
  const gameLocked = s.copy === null || s.saving;
  return {
    dirty,
    gameLocked,
    memoryOff: gameLocked || s.memory === null || s.memory.maxGb < MIN_MEMORY_GB,
    memoryAlert: memoryAlert(s.memory, s.copy?.memoryGb),
    note: s.note || (dirty ? TEXTS.dirty : TEXTS.idle),
    canSave: dirty && !s.saving,
  };
}
