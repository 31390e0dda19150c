import { describe, expect, it } from "vitest";
import type { LauncherSettings } from "./launcherSettings";
import { closedSettings, settingsReducer, type SettingsAction, type SettingsState } from "./settingsState";

const SETTINGS: LauncherSettings = { memoryGb: 6, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const run = (actions: SettingsAction[], from: SettingsState = closedSettings()) => actions.reduce(settingsReducer, from);
const opened = (opening: number): SettingsAction => ({ type: "open", opening, minimal: false, note: "" });

describe("each opening of the settings panel starts clean", () => {
  it("a panel closed while saving and while saving the Discord switch opens unlocked", () => {
    const state = run([
      opened(1),
      { type: "settings", opening: 1, settings: SETTINGS },
      { type: "discord", opening: 1, on: true },
      { type: "edit", opening: 1, change: (s) => ({ ...s, memoryGb: 8 }) },
      { type: "saving", opening: 1 },
      { type: "discordSaving", opening: 1 },
      { type: "close", opening: 2 },
      opened(3),
    ]);
    expect(state).toEqual({ ...closedSettings(), opening: 3 });
  });

  it("answers of an earlier opening change nothing in a later one", () => {
    const later = run([opened(1), { type: "saving", opening: 1 }, { type: "close", opening: 2 }, opened(3), { type: "settings", opening: 3, settings: SETTINGS }]);
    const stale: SettingsAction[] = [
      { type: "saved", opening: 1, settings: { ...SETTINGS, memoryGb: 8 }, note: "Сохранено." },
      { type: "saveFailed", opening: 1, note: "Не удалось сохранить настройки." },
      { type: "settings", opening: 1, settings: { ...SETTINGS, memoryGb: 12 } },
      { type: "discordFailed", opening: 2, note: "Не удалось сохранить настройку Discord." },
    ];
    for (const action of stale) expect(settingsReducer(later, action)).toBe(later);
  });

  it("a save of the current opening ends it and makes the copy the loaded settings", () => {
    const edited = run([opened(1), { type: "settings", opening: 1, settings: SETTINGS }, { type: "edit", opening: 1, change: (s) => ({ ...s, memoryGb: 8 }) }]);
    const saved = run([{ type: "saving", opening: 1 }, { type: "saved", opening: 1, settings: edited.copy!, note: "ok" }], edited);
    expect(saved).toMatchObject({ saving: false, loaded: { memoryGb: 8 }, copy: { memoryGb: 8 }, note: "ok" });
  });
});
