import { afterEach, describe, expect, it, vi } from "vitest";
import { applyAppearance, chooseMotion } from "./appearance";
import { defaultLook, readLook } from "./profileLook";
import { readKey, removeRetiredKeys, writeKey } from "../shared/storage";

const USER = "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11";
const lookKey = "brantover.profile-look.v1:" + USER;

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
  sessionStorage.clear();
});

describe("appearance", () => {
  it.each([
    [null, false, "normal"],
    [null, true, "minimal"],
    ["minimal", false, "minimal"],
    ["normal", true, "normal"],
    ["garbage", true, "normal"],
  ] as const)("motion key %s with look minimal %s is %s", (stored, minimal, motion) => {
    expect(chooseMotion(stored, { ...defaultLook(), minimal })).toBe(motion);
  });

  it("reads the signed-in account's look and sets motion and accent on the document", () => {
    localStorage.setItem(lookKey, JSON.stringify({ colour: "#719b87", bio: "б".repeat(130), interests: "", minimal: true }));
    applyAppearance(USER);
    expect(document.documentElement.dataset.motion).toBe("minimal");
    expect(document.documentElement.style.getPropertyValue("--profile-accent")).toBe("#719b87");
    expect(Array.from(readLook(USER).bio)).toHaveLength(120);
    localStorage.setItem("brantover.motion", "normal");
    applyAppearance(USER);
    expect(document.documentElement.dataset.motion).toBe("normal");
    applyAppearance(null);
    expect(document.documentElement.style.getPropertyValue("--profile-accent")).toBe("#b58b60");
  });

  it.each([
    ['{"colour":"#000000","minimal":"true"}', { colour: "#b58b60", minimal: false }],
    ["not json", defaultLook()],
    ["[1,2]", defaultLook()],
  ])("a stored look %s reads as %j", (stored, expected) => {
    localStorage.setItem(lookKey, stored);
    expect(readLook(USER)).toMatchObject(expected);
  });

  it("falls back to defaults when the storage throws", () => {
    localStorage.setItem("brantover.motion", "minimal");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(readKey("brantover.motion")).toBeNull();
    expect(writeKey("brantover.motion", "minimal")).toBe(false);
    applyAppearance(USER);
    expect(document.documentElement.dataset.motion).toBe("normal");
    expect(document.documentElement.style.getPropertyValue("--profile-accent")).toBe("#b58b60");
  });

  it("removes the retired keys from both storages and nothing else", () => {
    for (const area of [localStorage, sessionStorage]) {
      area.setItem("brantover.mock-user", "x");
      area.setItem("tindervalley-launcher.mock-session", "y");
      area.setItem("brantover.motion", "minimal");
    }
    removeRetiredKeys();
    for (const area of [localStorage, sessionStorage]) expect(Object.keys(area)).toEqual(["brantover.motion"]);
  });
});
