import { describe, expect, it } from "vitest";
import { checkSettings, isDirty, memoryAlert, settingsPayload } from "./launcherSettings";

const STORED = { memoryGb: 6, width: 1600, height: 900, hideAfterLaunch: true, autoStart: false, diagnosticsEnabled: false };

describe("launcher settings as the panel edits them", () => {
  it.each([
    ["both switches false", STORED, { autoStart: false, diagnosticsEnabled: false }],
    ["both switches missing", { memoryGb: 6, width: 1600, height: 900, hideAfterLaunch: true }, { autoStart: true, diagnosticsEnabled: true }],
    ["switches of another type", { ...STORED, autoStart: null, diagnosticsEnabled: "no" }, { autoStart: true, diagnosticsEnabled: true }],
  ])("%s", (_name, value, expected) => {
    expect(checkSettings(value)).toMatchObject(expected);
  });

  it.each([null, [], { ...STORED, memoryGb: "6" }, { ...STORED, width: -1 }, { ...STORED, hideAfterLaunch: undefined }])("refuses %j", (value) => {
    expect(() => checkSettings(value)).toThrow();
  });

  it("is dirty when any key differs, and sends the six keys in their order", () => {
    const loaded = checkSettings(STORED);
    expect(isDirty({ ...loaded }, loaded)).toBe(false);
    for (const key of Object.keys(STORED) as (keyof typeof STORED)[]) {
      const changed = { ...loaded, [key]: typeof loaded[key] === "boolean" ? !loaded[key] : loaded[key] + 1 };
      expect(isDirty(changed, loaded)).toBe(true);
    }
    const shuffled = { diagnosticsEnabled: true, memoryGb: 8, autoStart: true, height: 720, hideAfterLaunch: false, width: 1280 };
    expect(JSON.stringify(settingsPayload(shuffled))).toBe(
      '{"memoryGb":8,"width":1280,"height":720,"hideAfterLaunch":false,"autoStart":true,"diagnosticsEnabled":true}',
    );
  });

  it.each([
    ["no memory figures", null, 4, false],
    ["maxGb 2", { totalGb: 4, maxGb: 2, recommendedGb: 2 }, 4, true],
    ["within maxGb", { totalGb: 16, maxGb: 12, recommendedGb: 6 }, 12, false],
    ["above maxGb", { totalGb: 8, maxGb: 6, recommendedGb: 4 }, 8, true],
  ])("memory alert with %s", (_name, memory, chosen, alert) => {
    expect(memoryAlert(memory, chosen)).toBe(alert);
  });
});
