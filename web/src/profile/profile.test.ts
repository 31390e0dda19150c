import { describe, expect, it } from "vitest";
import { checkProfile, type ProfileAnswer } from "./profile";
import { playTime, profileView, roleName } from "./profileView";
import { validDisplayName } from "./profileEditor";

const PROFILE = {
  username: "alice",
  registeredAt: "2026-01-10T08:00:00Z",
  city: "Новоград",
  role: "ENGINEER",
  cityState: "CURRENT",
  playTicks: 72_000,
};

describe("profile answer check", () => {
  it.each([
    ["the plain answer", {}, {}, true],
    ["with a PNG skin", {}, { skinData: "data:image/png;base64,iVBORw0KGgo=" }, true],
    ["with an observation time", { cityObservedAt: "2026-05-01T10:00:00Z" }, {}, true],
    ["play ticks null", { playTicks: null }, {}, true],
    ["play ticks 0", { playTicks: 0 }, {}, true],
    ["negative play ticks", { playTicks: -1 }, {}, false],
    ["fractional play ticks", { playTicks: 1.5 }, {}, false],
    ["play ticks beyond safe integers", { playTicks: 2 ** 53 }, {}, false],
    ["play ticks as a string", { playTicks: "10" }, {}, false],
    ["an unknown city state", { cityState: "OLD" }, {}, false],
    ["an unparsable registration date", { registeredAt: "soon" }, {}, false],
    ["an unparsable observation time", { cityObservedAt: "later" }, {}, false],
    ["a missing user name", { username: undefined }, {}, false],
    ["a role that is not a string", { role: null }, {}, false],
    ["a JPEG skin", {}, { skinData: "data:image/jpeg;base64,AAAA" }, false],
    ["a skin with foreign characters", {}, { skinData: "data:image/png;base64,AA AA" }, false],
    ["a skin that is not a string", {}, { skinData: 5 }, false],
  ])("%s", (_name, profileChange, answerChange, accepted) => {
    const answer = { profile: { ...PROFILE, ...profileChange }, ...answerChange };
    if (accepted) expect(checkProfile(answer).profile.username).toBe("alice");
    else expect(() => checkProfile(answer)).toThrow();
  });

  it.each([null, [], "profile", { skinData: "" }])("refuses %j", (answer) => {
    expect(() => checkProfile(answer)).toThrow();
  });
});

describe("profile figures", () => {
  it.each([
    [null, "Ещё нет данных"],
    [0, "0 мин"],
    [71_999, "59 мин"],
    [72_000, "1 ч 0 мин"],
    [150_000, "2 ч 5 мин"],
  ])("play ticks %j show %s", (ticks, text) => {
    expect(playTime(ticks)).toBe(text);
  });

  it.each([
    ["OWNER", "Глава города"],
    ["ADMIN", "Заместитель"],
    ["ENGINEER", "Инженер"],
    ["TREASURER", "Казначей"],
    ["BUILDER", "Строитель"],
    ["RESIDENT", "Житель"],
    ["MAYOR", "Не указана"],
    ["constructor", "Не указана"],
  ])("role %s is %s", (role, name) => {
    expect(roleName(role)).toBe(name);
  });
});

describe("profile view", () => {
  const settings = { displayName: "", telegram: "", city: "Не выбран" };
  const answer = (change: object): ProfileAnswer => checkProfile({ profile: { ...PROFILE, ...change } });
  const view = (a: ProfileAnswer | null, failed = false, name = "", userName: string | null = "alice") =>
    profileView({ userName, platformUserId: "id-1", settings: { ...settings, displayName: name }, answer: a, failed });

  it.each([
    ["before the first profile", null, false, { city: "Загрузка…", syncLine: "Получаем данные игрового сервера…", subtitle: "Игровой ник: alice" }],
    ["a failed first refresh", null, true, { city: "Нет соединения" }],
    ["current data", answer({}), false, { city: "Новоград", role: "Инженер", syncLine: "Синхронизация актуальна" }],
    ["stale data", answer({ cityState: "STALE", city: "", role: "" }), false, { city: "Без города", role: "Без городской роли", syncLine: "Синхронизация ожидается" }],
    ["unknown city state", answer({ cityState: "UNKNOWN" }), false, { city: "Ожидает синхронизации", role: "Ожидает синхронизации" }],
    ["a later failed refresh keeps the data", answer({ username: "Alice_Builds" }), true, { city: "Новоград", subtitle: "Игровой ник: Alice_Builds", syncLine: "Не удалось обновить данные · показаны последние полученные" }],
  ])("%s", (_name, a, failed, expected) => {
    expect(view(a, failed)).toMatchObject(expected);
  });

  it("names the player from the settings, the profile, the account, or a guest", () => {
    expect(view(answer({}), false, "Строитель").displayName).toBe("Строитель");
    expect(view(answer({}), false, "Строитель").initials).toBe("СТ");
    expect(view(answer({ username: "alice_p" })).displayName).toBe("alice_p");
    expect(view(null).displayName).toBe("alice");
    expect(view(null, false, "", null).displayName).toBe("Гость");
  });

  it("adds the observation time to the sync line", () => {
    expect(view(answer({ cityObservedAt: "2026-05-01T10:00:00Z" })).syncLine).toMatch(/^Синхронизация актуальна · \d{1,2}:\d{2}:\d{2}$/);
  });
});

describe("display name rule", () => {
  it.each([
    ["abc", true],
    ["  Ёжик_2-й  ", true],
    ["ab", false],
    ["a".repeat(20), true],
    ["a".repeat(21), false],
    ["Иван Петров", true],
    ["alice!", false],
    ["日本語です", false],
    ["   ", false],
  ])("%j is %s", (name, ok) => {
    expect(validDisplayName(name)).toBe(ok);
  });
});
