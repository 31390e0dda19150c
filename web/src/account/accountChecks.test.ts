import { describe, expect, it } from "vitest";
import {
  checkAlphaKey,
  checkLogin,
  checkPassword,
  checkRegistration,
  checkRegistrationStatus,
  checkRestart,
  countdownText,
  isDeviceLink,
  isTelegramLink,
  secondsLeft,
} from "./accountChecks";
import { deviceCode, isAccount } from "./deviceClient";

const code = (fn: () => unknown) => {
  try {
    fn();
    return "ok";
  } catch (error) {
    return (error as { code?: string }).code ?? String(error);
  }
};

const token = (n: number) => "A".repeat(n);
const START = "s".repeat(40);
const registration = {
  registrationId: "0f8fad5b-d9cb-469f-a165-70867728950e",
  pollingToken: token(40),
  telegramDeepLink: `https://t.me/brantover_bot?start=${START}`,
  expiresAt: "2026-06-01T12:05:00Z",
  verificationCode: "ABCDE-23456",
};

describe("what the player types", () => {
  it.each([
    [" alice ", "ok"],
    ["Al_1", "ok"],
    ["ab", "INVALID_USERNAME"],
    ["a".repeat(32), "ok"],
    ["a".repeat(33), "INVALID_USERNAME"],
    ["1alice", "INVALID_USERNAME"],
    ["_alice", "INVALID_USERNAME"],
    ["ali ce", "INVALID_USERNAME"],
    ["алиса", "INVALID_USERNAME"],
  ])("login %j: %s", (login, expected) => expect(code(() => checkLogin(login))).toBe(expected));

  it.each([
    ["12 emoji (48 bytes)", "😀".repeat(12), "ok"],
    ["24 Cyrillic letters (48 bytes)", "ж".repeat(24), "ok"],
    ["37 Cyrillic letters (74 bytes)", "ж".repeat(37), "INVALID_PASSWORD"],
    ["11 latin letters", "a".repeat(11), "INVALID_PASSWORD"],
    ["12 latin letters", "a".repeat(12), "ok"],
    ["72 latin letters", "a".repeat(72), "ok"],
    ["73 latin letters", "a".repeat(73), "INVALID_PASSWORD"],
    ["11 emoji (22 UTF-16 units)", "😀".repeat(11), "INVALID_PASSWORD"],
  ])("password of %s: %s", (_what, password, expected) => expect(code(() => checkPassword(password))).toBe(expected));

  it.each([
    [` ${token(43)} `, "ok"],
    ["a-_".padEnd(43, "z"), "ok"],
    [token(42), "INVALID_ALPHA_KEY"],
    [token(44), "INVALID_ALPHA_KEY"],
    [token(42) + "=", "INVALID_ALPHA_KEY"],
  ])("alpha key %j: %s", (key, expected) => expect(code(() => checkAlphaKey(key))).toBe(expected));

  it("sends the login trimmed and the password as typed", () => {
    expect(checkLogin("  Alice_1  ")).toBe("Alice_1");
    expect(checkPassword(" spaces kept ")).toBe(" spaces kept ");
  });
});

describe("what the backend answers", () => {
  it.each([
    [`https://t.me/brantover_bot?start=${START}`, true],
    [`https://T.ME/brantover_bot?start=${START}`, true],
    [`http://t.me/brantover_bot?start=${START}`, false],
    [`https://t.me:443/brantover_bot?start=${START}`, true], // the default port is no port
    [`https://t.me:8443/brantover_bot?start=${START}`, false],
    [`https://evil.example/brantover_bot?start=${START}`, false],
    [`https://t.me.evil.example/brantover_bot?start=${START}`, false],
    [`https://u:p@t.me/brantover_bot?start=${START}`, false],
    [`https://t.me/brantover_bot?start=${START}#x`, false],
    [`https://t.me/brantover_bot?start=${START}#`, false],
    [`https://t.me/bot?start=${START}`, false],
    [`https://t.me/brantover_bot/x?start=${START}`, false],
    [`https://t.me/brantover_bot?start=${START}&x=1`, false],
    [`https://t.me/brantover_bot?begin=${START}`, false],
    [`https://t.me/brantover_bot?start=${"s".repeat(31)}`, false],
    [`https://t.me/brantover_bot?start=${"s".repeat(65)}`, false],
    [`https://t.me/brantover_bot?start=${"s".repeat(39)}%41`, false],
  ])("Telegram link %s: %s", (link, valid) => expect(isTelegramLink(link)).toBe(valid));

  it("asks a device link for d_ and 43 characters", () => {
    expect(isDeviceLink(`https://t.me/brantover_bot?start=d_${token(43)}`)).toBe(true);
    expect(isDeviceLink(`https://t.me/brantover_bot?start=d_${token(42)}`)).toBe(false);
    expect(isDeviceLink(`https://t.me/brantover_bot?start=${token(45)}`)).toBe(false);
  });

  it.each([
    [{}, "ok"],
    [{ registrationId: "0F8FAD5B-D9CB-469F-A165-70867728950E" }, "ok"],
    [{ registrationId: "not-a-uuid" }, "INVALID_RESPONSE"],
    [{ pollingToken: token(31) }, "INVALID_RESPONSE"],
    [{ pollingToken: token(64) }, "ok"],
    [{ expiresAt: "soon" }, "INVALID_RESPONSE"],
    [{ verificationCode: "ABCDE-2345I" }, "INVALID_RESPONSE"],
    [{ verificationCode: "abcde-23456" }, "INVALID_RESPONSE"],
    [{ telegramDeepLink: "https://t.me/brantover_bot" }, "INVALID_RESPONSE"],
  ])("a register answer changed by %j: %s", (change, expected) =>
    expect(code(() => checkRegistration({ ...registration, ...change }))).toBe(expected),
  );

  it("accepts a 40-character token on register but not on restart, nor another registration", () => {
    const current = checkRegistration(registration);
    expect(code(() => checkRestart({ ...registration, pollingToken: token(40) }, current))).toBe("INVALID_RESPONSE");
    expect(code(() => checkRestart({ ...registration, pollingToken: token(43) }, current))).toBe("ok");
    expect(
      code(() => checkRestart({ ...registration, pollingToken: token(43), registrationId: "1f8fad5b-d9cb-469f-a165-70867728950e" }, current)),
    ).toBe("INVALID_RESPONSE");
  });

  it.each([
    [{ state: "PENDING", expiresAt: "2026-06-01T12:05:00Z" }, "ok"],
    [{ state: "COMPLETED", expiresAt: "2026-06-01T12:05:00Z", platformUserId: registration.registrationId }, "ok"],
    [{ state: "COMPLETED", expiresAt: "2026-06-01T12:05:00Z" }, "INVALID_RESPONSE"],
    [{ state: "DONE", expiresAt: "2026-06-01T12:05:00Z" }, "INVALID_RESPONSE"],
    [{ state: "EXPIRED" }, "INVALID_RESPONSE"],
    [null, "INVALID_RESPONSE"],
  ])("registration status %j: %s", (answer, expected) => expect(code(() => checkRegistrationStatus(answer))).toBe(expected));

  it.each([
    ["begin", 400, { code: "INVALID_DEVICE" }, "DEVICE_ENROLLMENT_FAILED"],
    ["poll", 400, { code: "INVALID_DEVICE" }, "INVALID_DEVICE"],
    ["poll", 401, null, "INVALID_DEVICE"],
    ["poll", 404, { code: "RATE_LIMITED" }, "INVALID_DEVICE"],
    ["begin", 401, { code: "INVALID_LOGIN" }, "INVALID_LOGIN"],
    ["begin", 404, null, "BACKEND_ERROR"],
    ["begin", 429, { code: "RATE_LIMITED" }, "RATE_LIMITED"],
    ["poll", 410, { code: "DEVICE_EXPIRED" }, "DEVICE_EXPIRED"],
    ["begin", 403, { code: "DEVICE_LIMIT" }, "DEVICE_LIMIT"],
    ["begin", 503, { code: "VERIFICATION_NOT_CONFIGURED" }, "VERIFICATION_NOT_CONFIGURED"],
    ["begin", 409, { code: "USERNAME_UNAVAILABLE" }, "BACKEND_ERROR"],
    ["restore", 500, null, "BACKEND_ERROR"],
  ] as const)("device %s answered %i %j: %s", (operation, status, body, expected) =>
    expect(deviceCode(operation, status, body)).toBe(expected),
  );

  it.each([
    [{ status: "AUTHENTICATED", platformUserId: registration.registrationId, username: "alice_1" }, true],
    [{ status: "AUTHENTICATED", platformUserId: registration.registrationId, username: "Alice" }, false],
    [{ status: "AUTHENTICATED", platformUserId: registration.registrationId, username: "1alice" }, false],
    [{ status: "PENDING", platformUserId: registration.registrationId, username: "alice" }, false],
    [{ status: "AUTHENTICATED", platformUserId: "x", username: "alice" }, false],
  ])("account %j valid: %s", (account, valid) => expect(isAccount(account)).toBe(valid));
});

describe("countdown", () => {
  const at = Date.parse("2026-06-01T12:00:00Z");
  it.each([
    ["2026-06-01T12:04:07Z", 0, 247, "Код действует ещё 4:07"],
    ["2026-06-01T12:04:07Z", 1, 247, "Код действует ещё 4:07"],
    ["2026-06-01T12:00:01Z", 999, 1, "Код действует ещё 0:01"],
    ["2026-06-01T12:00:00Z", 0, 0, "Проверяем срок действия на сервере…"],
    ["2026-06-01T11:00:00Z", 0, 0, "Проверяем срок действия на сервере…"],
    ["2026-06-01T13:00:00Z", 0, 3600, "Код действует ещё 60:00"],
  ])("until %s, %i ms later: %i s, %s", (expiresAt, later, seconds, text) => {
    expect(secondsLeft(expiresAt, at + later)).toBe(seconds);
    expect(countdownText(seconds)).toBe(text);
  });
});
