import { describe, expect, it } from "vitest";
import { ACCOUNT_MESSAGES, AccountError, accountCode, checkAccountStatus, errorText } from "./accountErrors";

describe("account error table", () => {
  it("holds the 23 codes, and an unknown code reads as the backend error", () => {
    expect(Object.keys(ACCOUNT_MESSAGES)).toHaveLength(23);
    const unknown = new AccountError("SOMETHING_NEW", 418);
    expect([unknown.code, unknown.status, unknown.message]).toEqual(["SOMETHING_NEW", 418, ACCOUNT_MESSAGES.BACKEND_ERROR]);
    expect(new AccountError("RATE_LIMITED").status).toBe(0);
  });

  it.each([
    [400, null, "INVALID_VERIFICATION"],
    [401, {}, "INVALID_LOGIN"],
    [404, "not an object", "REGISTRATION_NOT_FOUND"],
    [409, [], "USERNAME_UNAVAILABLE"],
    [410, null, "REGISTRATION_EXPIRED"],
    [429, null, "RATE_LIMITED"],
    [503, null, "VERIFICATION_NOT_CONFIGURED"],
    [500, null, "BACKEND_ERROR"],
    [302, null, "BACKEND_ERROR"],
    // The body's code wins over the status when it is in the table.
    [400, { code: "IDENTITY_CONFLICT" }, "IDENTITY_CONFLICT"],
    [500, { code: "TELEGRAM_ALREADY_LINKED" }, "TELEGRAM_ALREADY_LINKED"],
    [401, { code: "NOT_A_CODE" }, "INVALID_LOGIN"],
    [401, { code: 7 }, "INVALID_LOGIN"],
    [404, { code: "toString" }, "REGISTRATION_NOT_FOUND"],
  ])("status %i with body %j is %s", (status, body, code) => {
    expect(accountCode(status, body)).toBe(code);
    expect(() => checkAccountStatus(status, body)).toThrowError(ACCOUNT_MESSAGES[code as keyof typeof ACCOUNT_MESSAGES]);
  });

  it("passes 200 to 299 and shows the network text for anything that is not an account error", () => {
    for (const status of [200, 201, 299]) expect(() => checkAccountStatus(status, null)).not.toThrow();
    expect(errorText(new AccountError("DEVICE_LIMIT"))).toBe(ACCOUNT_MESSAGES.DEVICE_LIMIT);
    for (const failure of [new TypeError("fetch failed"), "Backend unavailable", undefined])
      expect(errorText(failure)).toBe(ACCOUNT_MESSAGES.NETWORK_ERROR);
  });
});
