import { describe, expect, it } from "vitest";
import type { Registration } from "./accountChecks";
import { ACCOUNT_MESSAGES, AccountError } from "./accountErrors";
import { fieldInError, freshRegistration, registrationReducer, registrationView, statusStep, STATUS_POLL_MS, STATUS_RATE_LIMITED_MS, type RegistrationAction } from "./registration";
import { endingPhase, freshSignIn, signInReducer, signInView } from "./signIn";

const registration = (code: string): Registration => ({
  registrationId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11",
  pollingToken: "t".repeat(43),
  telegramDeepLink: "https://t.me/brantover_bot?start=" + "s".repeat(43),
  expiresAt: "2030-01-01T00:00:00Z",
  verificationCode: code,
});

describe("the registration dialog", () => {
  const copiedOnce: RegistrationAction[] = [{ type: "registered", registration: registration("AAAAA-BBBBB"), at: 0 }, { type: "copied" }];

  it.each<[string, RegistrationAction]>([
    ["on a new registration", { type: "registered", registration: registration("CCCCC-DDDDD"), at: 0 }],
    ["after a new code", { type: "restarted", registration: registration("CCCCC-DDDDD"), at: 0 }],
  ])("the copied flag clears %s", (_when, then) => {
    const state = [...copiedOnce, then].reduce(registrationReducer, freshRegistration());
    expect(state).toMatchObject({ copied: false, stage: "pending", registration: { verificationCode: "CCCCC-DDDDD" } });
  });

  it.each<[string, Parameters<typeof statusStep>[0], RegistrationAction, number | null]>([
    ["still pending", { ok: true, value: { state: "PENDING", expiresAt: "2030-01-01T00:00:00Z" } }, { type: "error", error: "" }, STATUS_POLL_MS],
    ["completed", { ok: true, value: { state: "COMPLETED", expiresAt: "2030-01-01T00:00:00Z" } }, { type: "completed" }, null],
    ["rate limited", { ok: false, error: new AccountError("RATE_LIMITED", 429) }, { type: "error", error: ACCOUNT_MESSAGES.RATE_LIMITED }, STATUS_RATE_LIMITED_MS],
    ["gone", { ok: false, error: new AccountError("REGISTRATION_EXPIRED", 410) }, { type: "expired", error: ACCOUNT_MESSAGES.REGISTRATION_EXPIRED }, null],
    ["a backend failure, until asked again", { ok: false, error: new AccountError("BACKEND_ERROR", 500) }, { type: "error", error: ACCOUNT_MESSAGES.BACKEND_ERROR }, null],
  ])("a status answer %s", (_what, outcome, action, delay) => {
    expect(statusStep(outcome)).toEqual({ action, delay });
  });

  it("is under way from the request until the confirmation ends", () => {
    const sent = registrationReducer(freshRegistration(), { type: "busy" });
    const pending = registrationReducer(sent, { type: "registered", registration: registration("AAAAA-BBBBB"), at: 0 });
    const done = registrationReducer(pending, { type: "completed" });
    // Expired with a new code on offer: the alpha key is spent, so a restart would lose it.
    const expired = registrationReducer(pending, { type: "expired", error: ACCOUNT_MESSAGES.REGISTRATION_EXPIRED });
    const failed = registrationReducer(sent, { type: "submitFailed", error: ACCOUNT_MESSAGES.USERNAME_UNAVAILABLE, field: "login" });
    expect([freshRegistration(), sent, pending, done, expired, failed].map((s) => registrationView(s, "alice").underWay)).toEqual([false, true, true, false, true, false]);
  });

  it.each([
    ["INVALID_ALPHA_KEY", "alphaKey"],
    ["INVALID_USERNAME", "login"],
    ["USERNAME_UNAVAILABLE", "login"],
    ["INVALID_PASSWORD", "password"],
    ["BACKEND_ERROR", null],
    ["toString", null],
  ])("a failed submit with %s is about the field %s", (code, field) => {
    expect(fieldInError(new AccountError(code, 400))).toBe(field);
  });
});

describe("the sign-in dialog", () => {
  it("is under way from the login until the device stops waiting", () => {
    const device = { telegramDeepLink: "https://t.me/b?start=x", expiresAt: "2030-01-01T00:00:00Z" };
    const sent = signInReducer(freshSignIn(), { type: "busy" });
    const pending = signInReducer(sent, { type: "pending", device, at: 0 });
    const expired = signInReducer(pending, { type: "error", error: "x", phase: endingPhase(new AccountError("DEVICE_EXPIRED", 410)) });
    expect([freshSignIn(), sent, pending, expired].map((s) => signInView(s, "alice").underWay)).toEqual([false, true, true, false]);
    expect(signInView(expired, "alice").dropLabel).toBe("Получить новый QR");
  });
});
