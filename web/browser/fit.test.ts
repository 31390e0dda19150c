// What the player acts on stays in view at the default window size and at the smallest:
// the settings panel's save button and note, and in every state of the sign-in and
// registration dialogs the error line and every button, without scrolling the dialog.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { insideLauncherPage, screenshot, submitRegistration, type Json } from "./harness";

const SIZES: [number, number][] = [
  [1280, 800],
  [980, 700],
];
const SETTINGS = { memoryGb: 4, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const DEEP_LINK = `https://t.me/brantover_bot?start=d_${"Q".repeat(43)}`;
const EXPIRES = "2099-01-01T00:00:00Z";
const REGISTRATION = {
  registrationId: "0f8fad5b-d9cb-469f-a165-70867728950e",
  pollingToken: "T".repeat(40),
  telegramDeepLink: `https://t.me/brantover_bot?start=${"r".repeat(40)}`,
  expiresAt: EXPIRES,
  verificationCode: "ABCDE-23456",
};

// The elements of the dialog named `name` that lie outside the part of it the window
// shows: every button shown, the error or waiting line, and the elements that `also` picks.
async function outOfView(page: Page, name: string, also = ""): Promise<string[]> {
  return page.evaluate(
    ([label, extra]) => {
      const dialog = document.querySelector<HTMLElement>(`[role="dialog"][aria-label="${label}"]`);
      if (!dialog) return [`no dialog "${label}"`];
      const box = dialog.getBoundingClientRect();
      const top = Math.max(box.top, 0), bottom = Math.min(box.bottom, innerHeight);
      const left = Math.max(box.left, 0), right = Math.min(box.right, innerWidth);
      const picked = dialog.querySelectorAll<HTMLElement>(`button, .form-error, .form-wait${extra ? ", " + extra : ""}`);
      const found: string[] = [];
      for (const el of Array.from(picked)) {
        if (el.hidden || el.getClientRects().length === 0) continue;
        const r = el.getBoundingClientRect();
        if (r.top < top - 0.5 || r.bottom > bottom + 0.5 || r.left < left - 0.5 || r.right > right + 0.5)
          found.push(`"${(el.textContent || el.getAttribute("aria-label") || el.tagName).trim().slice(0, 40)}" at ${Math.round(r.top)}..${Math.round(r.bottom)} outside ${Math.round(top)}..${Math.round(bottom)}`);
      }
      return found;
    },
    [name, also] as const,
  );
}

type Answer = { status: number; body: Json };

interface AccessState {
  name: string;
  dialog: "Вход в BRANTOVER" | "Регистрация в BRANTOVER";
  // What the device poll or the registration status answers (a thrown text rejects it).
  answer?: () => Answer;
  // Brings the dialog into the state and waits until it shows it.
  reach: (page: Page) => Promise<void>;
}

const signInDialog = (page: Page) => page.getByRole("dialog", { name: "Вход в BRANTOVER" });
const registrationDialog = (page: Page) => page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });

async function beginSignIn(page: Page, password = "correct horse battery") {
  await page.locator("button.launch-primary", { hasText: "Войти" }).click();
  const dialog = signInDialog(page);
  await dialog.getByPlaceholder("Имя пользователя").fill("alice");
  await dialog.getByPlaceholder("••••••••").fill(password);
  await dialog.getByRole("button", { name: "Войти в аккаунт" }).click();
}

async function register(page: Page, password = "correct horse battery") {
  await page.getByRole("button", { name: "Создать аккаунт →" }).click();
  const dialog = registrationDialog(page);
  await submitRegistration(dialog, password);
}

const pending: Answer = { status: 200, body: { state: "PENDING" } };
const STATES: AccessState[] = [
  {
    name: "sign-in form",
    dialog: "Вход в BRANTOVER",
    reach: async (page) => {
      await page.locator("button.launch-primary", { hasText: "Войти" }).click();
      await signInDialog(page).getByPlaceholder("Имя пользователя").waitFor();
    },
  },
  {
    name: "sign-in form with an error",
    dialog: "Вход в BRANTOVER",
    reach: async (page) => {
      await beginSignIn(page, "wrong password!");
      await signInDialog(page).getByText("Неверный логин/пароль или аккаунт ещё не подтверждён в Telegram.").waitFor();
    },
  },
  {
    name: "sign-in waiting",
    dialog: "Вход в BRANTOVER",
    answer: () => pending,
    reach: async (page) => {
      await beginSignIn(page);
      await signInDialog(page).getByRole("button", { name: "Отменить / войти заново" }).waitFor();
    },
  },
  {
    name: "sign-in waiting with an error",
    dialog: "Вход в BRANTOVER",
    answer: () => ({ status: 429, body: { code: "RATE_LIMITED" } }),
    reach: async (page) => {
      await beginSignIn(page);
      await signInDialog(page).getByText("Слишком много запросов. Подождите и повторите попытку.").waitFor();
    },
  },
  {
    name: "sign-in expired",
    dialog: "Вход в BRANTOVER",
    answer: () => ({ status: 410, body: { code: "DEVICE_EXPIRED" } }),
    reach: async (page) => {
      await beginSignIn(page);
      await signInDialog(page).getByRole("button", { name: "Получить новый QR" }).waitFor();
    },
  },
  {
    name: "registration form",
    dialog: "Регистрация в BRANTOVER",
    reach: async (page) => {
      await page.getByRole("button", { name: "Создать аккаунт →" }).click();
      await registrationDialog(page).getByLabel("Альфа-ключ").waitFor();
    },
  },
  {
    name: "registration form with an error",
    dialog: "Регистрация в BRANTOVER",
    reach: async (page) => {
      await register(page, "short");
      await registrationDialog(page).getByText("Пароль: минимум 12 символов и не более 72 байт UTF-8.").waitFor();
    },
  },
  {
    name: "registration waiting",
    dialog: "Регистрация в BRANTOVER",
    answer: () => ({ status: 200, body: { state: "PENDING", expiresAt: EXPIRES } }),
    reach: async (page) => {
      await register(page);
      await registrationDialog(page).getByText("Ожидаем подтверждение…").waitFor();
    },
  },
  {
    name: "registration waiting with an error",
    dialog: "Регистрация в BRANTOVER",
    answer: () => ({ status: 500, body: {} }),
    reach: async (page) => {
      await register(page);
      await registrationDialog(page).getByRole("button", { name: "Повторить проверку" }).waitFor();
    },
  },
  {
    name: "registration completed",
    dialog: "Регистрация в BRANTOVER",
    answer: () => ({ status: 200, body: { state: "COMPLETED", expiresAt: EXPIRES, platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11" } }),
    reach: async (page) => {
      await register(page);
      await registrationDialog(page).getByRole("button", { name: "Перейти ко входу" }).waitFor();
    },
  },
  {
    name: "registration expired",
    dialog: "Регистрация в BRANTOVER",
    answer: () => ({ status: 410, body: {} }),
    reach: async (page) => {
      await register(page);
      await registrationDialog(page).getByRole("button", { name: "Получить новый QR/код" }).waitFor();
    },
  },
];

describe("dialogs fit the window", () => {
  const suite = insideLauncherPage();

  it.each(SIZES)("the settings panel keeps its save button and its note in view at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    native
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS)
      .on("discord_presence_enabled", () => true);
    await page.setViewportSize({ width, height });
    await page.goto(server.origin + "/");
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    await panel.getByText("Установлено 16 ГБ · доступно для игры до 12 ГБ").waitFor();
    await panel.getByRole("slider", { name: "Память для игры" }).fill("6");
    await panel.getByText("Есть несохранённые изменения.").waitFor();
    await screenshot(page, `fit-settings-${width}`);
    const found = await page.evaluate(() => {
      const dialog = document.querySelector<HTMLElement>('[role="dialog"][aria-label="Настройки Launcher"]')!;
      const box = dialog.getBoundingClientRect();
      const top = Math.max(box.top, 0), bottom = Math.min(box.bottom, innerHeight);
      const wanted = Array.from(dialog.querySelectorAll<HTMLElement>("button, p")).filter((el) =>
        ["Сохранить настройки", "Есть несохранённые изменения."].includes(el.textContent.trim()),
      );
      if (wanted.length !== 2) return [`found ${wanted.length} of the two`];
      return wanted
        .map((el) => [el.textContent.trim(), el.getBoundingClientRect()] as const)
        .filter(([, r]) => r.top < top - 0.5 || r.bottom > bottom + 0.5)
        .map(([text, r]) => `"${text}" at ${Math.round(r.top)}..${Math.round(r.bottom)} outside ${Math.round(top)}..${Math.round(bottom)}`);
    });
    expect(found).toEqual([]);
  });

  it.each(SIZES)("every state of the sign-in and registration dialogs keeps its error line and buttons in view at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    let current = STATES[0];
    native
      .on("device_request", (args): Json => {
        const { operation, password } = args as { operation: string; password?: string };
        if (operation === "begin")
          return password === "wrong password!"
            ? { status: 401, body: { code: "INVALID_LOGIN" } }
            : { status: 201, body: { telegramDeepLink: DEEP_LINK, expiresAt: EXPIRES } };
        if (operation === "poll") return (current.answer ?? (() => pending))();
        if (operation === "cancel") return { status: 200, body: { cancelled: true } };
        return { status: 200, body: null };
      })
      .on("account_request", (args): Json => {
        const { request } = args as { request: { operation: string } };
        if (request.operation === "register") return { status: 201, body: REGISTRATION };
        return (current.answer ?? (() => pending))();
      });
    await page.setViewportSize({ width, height });
    const found: string[] = [];
    for (const state of STATES) {
      current = state;
      await page.goto(server.origin + "/");
      await native.until(() => native.count("device_request") >= 1, "the restore");
      await state.reach(page);
      await screenshot(page, `fit-${state.name.replaceAll(" ", "-")}-${width}`);
      for (const fault of await outOfView(page, state.dialog)) found.push(`${state.name}: ${fault}`);
    }
    expect(found).toEqual([]);
  });
});
