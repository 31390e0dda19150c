import { describe, expect, it } from "vitest";
import type { Registration } from "./accountChecks";
import { freshRegistration, registrationReducer, type RegistrationAction } from "./registrationState";
import { freshSignIn, signInReducer, type SignInAction } from "./signInState";

const registration = (code: string): Registration => ({
  registrationId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11",
  pollingToken: "t".repeat(43),
  telegramDeepLink: "https://t.me/brantover_bot?start=" + "s".repeat(43),
  expiresAt: "2030-01-01T00:00:00Z",
  verificationCode: code,
});

describe("the registration dialog starts clean on each opening", () => {
  const copiedOnce: RegistrationAction[] = [
    { type: "open", opening: 1 },
    { type: "field", opening: 1, field: "login", value: "alice" },
    { type: "registered", opening: 1, registration: registration("AAAAA-BBBBB") },
    { type: "copied", opening: 1 },
  ];

  it.each<[string, RegistrationAction[]]>([
    ["after the dialog was closed and opened again", [{ type: "close", opening: 2 }, { type: "open", opening: 3 }, { type: "registered", opening: 3, registration: registration("CCCCC-DDDDD") }]],
    ["on a new registration in the same opening", [{ type: "registered", opening: 1, registration: registration("CCCCC-DDDDD") }]],
    ["after a new code", [{ type: "restarted", opening: 1, registration: registration("CCCCC-DDDDD") }]],
  ])("the copied flag clears %s", (_when, then) => {
    const state = [...copiedOnce, ...then].reduce(registrationReducer, freshRegistration());
    expect(state).toMatchObject({ copied: false, stage: "pending", registration: { verificationCode: "CCCCC-DDDDD" } });
  });

  it("a copy, an answer or a failure of a closed opening changes nothing; the login stays", () => {
    const reopened = [...copiedOnce, { type: "busy", opening: 1 } as const, { type: "close", opening: 2 } as const, { type: "open", opening: 3 } as const].reduce(
      registrationReducer,
      freshRegistration(),
    );
    expect(reopened).toEqual({ ...freshRegistration("alice"), opening: 3 });
    const late: RegistrationAction[] = [
      { type: "copied", opening: 1 },
      { type: "registered", opening: 1, registration: registration("EEEEE-FFFFF") },
      { type: "error", opening: 2, error: "Не удалось скопировать. Введите код с экрана вручную." },
      { type: "completed", opening: 1 },
    ];
    for (const action of late) expect(registrationReducer(reopened, action)).toBe(reopened);
  });
});

describe("the sign-in dialog starts clean on each opening", () => {
  it("keeps only the login and the remember choice, and drops late answers", () => {
    const actions: SignInAction[] = [
      { type: "open", opening: 1 },
      { type: "login", login: "alice" },
      { type: "remember", opening: 1, remember: false },
      { type: "password", opening: 1, password: "correct horse battery" },
      { type: "busy", opening: 1 },
      { type: "close", opening: 2 },
      { type: "open", opening: 3 },
    ];
    const reopened = actions.reduce(signInReducer, freshSignIn(""));
    expect(reopened).toEqual({ ...freshSignIn("alice"), remember: false, opening: 3 });
    const late: SignInAction = { type: "pending", opening: 1, device: { telegramDeepLink: "https://t.me/b?start=x", expiresAt: "2030-01-01T00:00:00Z" } };
    expect(signInReducer(reopened, late)).toBe(reopened);
  });
});
