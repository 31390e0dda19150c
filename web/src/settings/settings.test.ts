import { describe, expect, it } from "vitest";
import { TEXTS, type LauncherSettings } from "./launcherSettings";
import { openedSettings, settingsReducer, settingsView, type SettingsAction, type SettingsState } from "./settings";

const SETTINGS: LauncherSettings = { memoryGb: 6, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const run = (actions: SettingsAction[], from: SettingsState = openedSettings(false, true)) => actions.reduce(settingsReducer, from);

describe("the settings panel", () => {
  it("a save ends it and makes the copy the loaded settings", () => {
    const edited = run([{ type: "settings", settings: SETTINGS }, { type: "edit", change: (s) => ({ ...s, memoryGb: 8 }) }]);
    expect(settingsView(edited)).toMatchObject({ dirty: true, canSave: true, note: TEXTS.dirty });
    const saved = run([{ type: "saving" }, { type: "saved", settings: edited.copy! }], edited);
    expect(saved).toMatchObject({ saving: false, loaded: { memoryGb: 8 }, copy: { memoryGb: 8 } });
    expect(settingsView(saved)).toMatchObject({ dirty: false, canSave: false, note: TEXTS.saved });
  });

  it("keeps each failure's own text: the game settings, Discord and the last action", () => {
    const state = run([{ type: "settingsFailed" }, { type: "discordUnavailable" }, { type: "note", note: TEXTS.folderFailed }]);
    expect(state).toMatchObject({ gameNote: TEXTS.unavailable, discordNote: TEXTS.discordUnavailable, note: TEXTS.folderFailed });
    expect(settingsView(state)).toMatchObject({ gameLocked: true, memoryOff: true });
  });
});
