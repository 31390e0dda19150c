// What the page must not lose or do twice while the player works: an automatic launcher
// update waits for a sign-in, a registration or a settings save; a slow logout holds the
// player's controls; the survey waits for other dialogs; both settings failures show;
// focus stays in the open dialog; the newest window state wins.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { insideLauncherPage, submitRegistration, type FakeNative, type Json } from "./harness";

const NOW = new Date("2026-06-01T12:00:00Z");
const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const DEVICE_LINK = `https://t.me/brantover_bot?start=d_${"Q".repeat(43)}`;
const REGISTRATION = {
  registrationId: "0f8fad5b-d9cb-469f-a165-70867728950e",
  pollingToken: "T".repeat(40),
  telegramDeepLink: `https://t.me/brantover_bot?start=${"r".repeat(40)}`,
  expiresAt: "2099-01-01T00:00:00Z",
  verificationCode: "ABCDE-23456",
};
const SETTINGS = { memoryGb: 4, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const HELD = "Завершите вход, регистрацию или сохранение настроек — Launcher обновится автоматически.";

// A promise and the function that settles it, for answers the test lets go.
function later<T = Json>(): { promise: Promise<T>; settle: (value: T) => void } {
  let settle!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (settle = resolve));
  return { promise, settle };
}

const operation = (args: Json) => (args as { operation: string }).operation;
const deviceOps = (native: FakeNative) => native.calls.filter((c) => c.name === "device_request").map((c) => operation(c.args));

async function startPaused(page: Page, origin: string) {
  await page.clock.install({ time: new Date(NOW.getTime() - 1_000) });
  await page.clock.pauseAt(NOW);
  await page.goto(origin + "/");
}

// Whether focus is inside the named dialog (and not on the page's body).
// A sign-in sent with a password, its device waiting until `confirmed` says so.
async function awaitDevice(page: Page, native: FakeNative, confirmed: () => boolean) {
  native.on("device_request", (args): Json => {
    const op = operation(args);
    if (op === "begin") return { status: 201, body: { telegramDeepLink: DEVICE_LINK, expiresAt: "2099-01-01T00:00:00Z" } };
    if (op === "poll") return { status: 200, body: confirmed() ? ACCOUNT : { state: "PENDING" } };
    return { status: 200, body: null };
  });
  await page.getByRole("button", { name: "Войти", exact: true }).first().click();
  const dialog = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
  await dialog.getByPlaceholder("Имя пользователя").fill("alice");
  await dialog.getByPlaceholder("••••••••").fill("correct horse battery");
  await dialog.getByRole("button", { name: "Войти в аккаунт" }).click();
  return dialog;
}

const focusIn = (page: Page, label: string) =>
  page.evaluate((name) => document.activeElement?.closest(`[role="dialog"][aria-label="${name}"]`) !== null, label);

describe("the player's work inside the launcher", () => {
  const suite = insideLauncherPage();

  interface Work {
    what: string;
    start: (page: Page, native: FakeNative) => Promise<() => Promise<void>>; // returns the end of the work
  }

  const registration: Work = {
    what: "a registration waiting for Telegram",
    async start(page, native) {
      let state = "PENDING";
      native.on("account_request", (args): Json => {
        const request = (args as { request: { operation: string } }).request;
        if (request.operation === "status")
          return { status: 200, body: { state, expiresAt: "2099-01-01T00:00:00Z", platformUserId: ACCOUNT.platformUserId } };
        return { status: 201, body: REGISTRATION };
      });
      await page.getByRole("button", { name: "Создать аккаунт →" }).click();
      const dialog = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
      await submitRegistration(dialog);
      await dialog.getByText("Оставьте это окно открытым до подтверждения.").waitFor();
      return async () => {
        state = "COMPLETED";
        await page.clock.runFor(3_000);
        await dialog.getByRole("button", { name: "Перейти ко входу" }).waitFor();
      };
    },
  };

  const signIn: Work = {
    what: "a device sign-in waiting for its confirmation",
    async start(page, native) {
      let confirmed = false;
      const dialog = await awaitDevice(page, native, () => confirmed);
      await dialog.getByRole("button", { name: "Открыть Telegram" }).waitFor();
      return async () => {
        confirmed = true;
        await page.clock.runFor(3_000);
        await dialog.waitFor({ state: "hidden" });
      };
    },
  };

  const settingsSave: Work = {
    what: "a settings save under way",
    async start(page, native) {
      const save = later();
      native
        .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
        .on("launcher_settings", () => SETTINGS)
        .on("discord_presence_enabled", () => true)
        .on("save_launcher_settings", () => save.promise);
      await page.getByRole("button", { name: "Настройки", exact: true }).click();
      const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
      await panel.getByRole("button", { name: "1600 × 900" }).click();
      await panel.getByRole("button", { name: "Сохранить настройки" }).click();
      await panel.getByRole("button", { name: "Сохранение…" }).waitFor();
      return async () => {
        save.settle(null);
        await panel.getByText("Сохранено. Применится при следующем запуске игры.").waitFor();
      };
    },
  };

  const expiredRegistration: Work = {
    what: "an expired registration that can be renewed, until its dialog is closed",
    async start(page, native) {
      native.on("account_request", (args): Json => {
        const request = (args as { request: { operation: string } }).request;
        if (request.operation === "status") return { status: 200, body: { state: "EXPIRED", expiresAt: "2099-01-01T00:00:00Z", platformUserId: null } };
        return { status: 201, body: REGISTRATION };
      });
      await page.getByRole("button", { name: "Создать аккаунт →" }).click();
      const dialog = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
      await submitRegistration(dialog);
      await dialog.getByRole("button", { name: "Получить новый QR/код" }).waitFor();
      return async () => {
        await dialog.getByRole("button", { name: "Закрыть" }).click();
        await dialog.waitFor({ state: "hidden" });
      };
    },
  };

  // Opens the settings with the resolution changed and sends the save, whose answer `save` gives.
  async function startSave(page: Page, native: FakeNative, save: () => Json | Promise<Json>) {
    native
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS)
      .on("discord_presence_enabled", () => true)
      .on("save_launcher_settings", save);
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    await panel.getByRole("button", { name: "1600 × 900" }).click();
    await panel.getByRole("button", { name: "Сохранить настройки" }).click();
    return panel;
  }

  const failedSave: Work = {
    what: "a failed settings save with its edits shown, until a save goes through",
    async start(page, native) {
      let fails = true;
      const panel = await startSave(page, native, () => {
        if (fails) throw "disk full";
        return null;
      });
      await panel.getByText("Не удалось сохранить настройки.").waitFor();
      expect(await panel.getByRole("button", { name: "1600 × 900" }).getAttribute("aria-pressed")).toBe("true");
      return async () => {
        fails = false;
        await panel.getByRole("button", { name: "Сохранить настройки" }).click();
        await panel.getByText("Сохранено. Применится при следующем запуске игры.").waitFor();
      };
    },
  };

  const closedSave: Work = {
    what: "a settings save still unanswered after Escape closed the panel",
    async start(page, native) {
      const save = later();
      const panel = await startSave(page, native, () => save.promise);
      await panel.getByRole("button", { name: "Сохранение…" }).waitFor();
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });
      return async () => {
        save.settle(null);
        await page.evaluate(() => 0);
      };
    },
  };

  it.each([registration, signIn, settingsSave, expiredRegistration, failedSave, closedSave])("an automatic launcher update waits for $what and installs once it ends", async (work) => {
    const { browsing: { page }, native, server } = suite;
    const check = later();
    native
      .on("launcher_build_info", () => ({ version: "0.1.17", buildId: "linux-test" }))
      .on("launcher_update_check", () => check.promise)
      .on("launcher_update_download", () => "ok");
    await startPaused(page, server.origin);
    await native.until(() => native.count("launcher_update_check") === 1, "the update check");
    const end = await work.start(page, native);

    check.settle({ available: true, version: "0.1.18", mandatory: false, automatic: true, message: "Доступна новая версия Launcher" });
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByText(HELD).waitFor();
    for (let round = 0; round < 2; round++) await page.clock.runFor(2_000);
    await page.evaluate(() => 0);
    expect(native.count("launcher_update_install")).toBe(0);

    await end();
    await page.clock.runFor(2_000);
    await native.until(() => native.count("launcher_update_install") === 1, "the install");
    expect(native.count("launcher_update_download")).toBe(1);
  });

  it("a slow logout holds play and logout until it ends, and sends each command once", async () => {
    const { browsing: { page }, native, server } = suite;
    const logout = later();
    native
      .on("device_request", (args) => (operation(args) === "logout" ? logout.promise : { status: 200, body: operation(args) === "restore" ? ACCOUNT : null }))
      .on("launcher_profile", () => {
        throw "offline";
      });
    await page.goto(server.origin + "/");
    await page.getByRole("button", { name: "Профиль", exact: true }).first().click();
    const play = page.getByRole("button", { name: "Играть" });
    await play.waitFor();
    await page.getByRole("button", { name: "Выйти из аккаунта" }).click();

    const ending = page.getByRole("button", { name: "Выходим из аккаунта…", exact: true });
    await ending.waitFor();
    expect(await ending.isDisabled()).toBe(true);
    expect(await play.isDisabled()).toBe(true);
    await page.locator(".account-chip").getByText("Выходим из аккаунта…").waitFor();
    await ending.click({ force: true });
    await play.click({ force: true });
    expect(await page.getByText("ID платформы").count()).toBe(1);
    expect(await page.locator(".profile-account code").textContent()).toBe(ACCOUNT.platformUserId);

    logout.settle({ status: 200, body: null });
    await page.locator(".account-chip").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Войти" }).first().waitFor();
    expect(native.count("game_logout")).toBe(1);
    expect(deviceOps(native).filter((op) => op === "logout")).toHaveLength(1);
    expect(native.count("game_start")).toBe(0);
  });

  it("during a slow logout the full check cannot be started and a survey that comes due does not open", async () => {
    const { browsing: { page }, native, server } = suite;
    const logout = later();
    let due = false;
    native
      .on("device_request", (args) => (operation(args) === "logout" ? logout.promise : { status: 200, body: operation(args) === "restore" ? ACCOUNT : null }))
      .on("launcher_profile", () => {
        throw "offline";
      })
      .on("telemetry_survey", () => ({ available: due }))
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS);
    await startPaused(page, server.origin);
    await native.until(() => native.count("telemetry_survey") === 1, "the first survey ask");
    await page.getByRole("button", { name: "Профиль", exact: true }).first().click();
    await page.getByRole("button", { name: "Выйти из аккаунта" }).click();
    await page.getByRole("button", { name: "Выходим из аккаунта…", exact: true }).waitFor();

    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    const fullCheck = panel.getByRole("button", { name: /Полная проверка и восстановление/ });
    await fullCheck.waitFor();
    expect(await fullCheck.isDisabled()).toBe(true);
    await fullCheck.click({ force: true });
    expect(await panel.isVisible()).toBe(true);
    await panel.getByRole("button", { name: "Закрыть настройки" }).first().click();
    await panel.waitFor({ state: "hidden" });

    due = true;
    for (let round = 0; round < 2; round++) await page.clock.runFor(15_000);
    await page.evaluate(() => 0);
    expect(await page.getByRole("dialog", { name: "Как прошла игра?" }).count()).toBe(0);
    expect(await page.getByRole("dialog", { name: "Подготовка игры" }).count()).toBe(0);
    expect(native.count("game_prepare")).toBe(0);
    logout.settle({ status: 200, body: null });
    await page.locator(".account-chip").waitFor({ state: "detached" });
  });

  it.each([
    {
      command: "open_game_folder",
      press: async (page: Page, native: FakeNative) => {
        native.on("launcher_settings", () => SETTINGS);
        await page.getByRole("button", { name: "Настройки", exact: true }).click();
        await page.getByRole("dialog", { name: "Настройки Launcher" }).getByRole("button", { name: "Открыть", exact: true }).dblclick();
      },
    },
    {
      command: "open_community",
      press: async (page: Page) => {
        await page.getByRole("button", { name: "Открыть Discord — Сообщество" }).dblclick();
      },
    },
    {
      command: "open_telegram",
      press: async (page: Page, native: FakeNative) => {
        const dialog = await awaitDevice(page, native, () => false);
        await dialog.getByRole("button", { name: "Открыть Telegram" }).dblclick();
      },
    },
  ])("a double click sends $command once while it is under way", async ({ command, press }) => {
    const { browsing: { page }, native, server } = suite;
    const answer = later();
    native.on(command, () => answer.promise);
    await page.goto(server.origin + "/");
    await press(page, native);
    await native.until(() => native.count(command) >= 1, command);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    expect(native.count(command)).toBe(1);
    answer.settle(null);
    await native.untilAnswered(page, command, 1);
  });

  // Where focus is: "field" (an input or a button of the dialog), "container" (the dialog
  // itself) or "outside".
  const focusPlace = (page: Page, label: string) =>
    page.evaluate((name) => {
      const dialog = document.querySelector(`[role="dialog"][aria-label="${name}"]`);
      const active = document.activeElement;
      if (!dialog || !active || !dialog.contains(active)) return "outside";
      if (active === dialog) return "container";
      return `${active.tagName.toLowerCase()}:${active.getAttribute("placeholder") ?? active.getAttribute("aria-label") ?? active.textContent?.trim()}`;
    }, label);

  it.each([
    { answer: { status: 409, body: { code: "USERNAME_UNAVAILABLE" } }, error: "Этот логин уже занят.", focus: "input:3–32 символа, начиная с буквы" },
    { answer: { status: 500, body: null }, error: "Ошибка Backend. Повторите попытку позже.", focus: "input:Минимум 12 символов" },
  ])("after the registration's busy state the focus goes to the field in error, or back where it was ($error)", async ({ answer, error, focus }) => {
    const { browsing: { page }, native, server } = suite;
    const sent = later();
    native.on("account_request", () => sent.promise);
    await page.goto(server.origin + "/");
    await page.getByRole("button", { name: "Создать аккаунт →" }).click();
    const dialog = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
    await dialog.getByLabel("Альфа-ключ").fill("k".repeat(43));
    await dialog.getByPlaceholder("3–32 символа, начиная с буквы").fill("alice");
    await dialog.getByPlaceholder("Минимум 12 символов").fill("correct horse battery");
    await page.keyboard.press("Enter");
    await dialog.getByText("Создаём аккаунт…").waitFor();
    sent.settle(answer);
    await dialog.getByText(error).waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    expect(await focusPlace(page, "Регистрация в BRANTOVER")).toBe(focus);
  });

  it("after the sign-in's busy state the focus is on a field of the dialog", async () => {
    const { browsing: { page }, native, server } = suite;
    const sent = later();
    native.on("device_request", (args) => (operation(args) === "begin" ? sent.promise : { status: 200, body: null }));
    await page.goto(server.origin + "/");
    await page.getByRole("button", { name: "Войти", exact: true }).first().click();
    const dialog = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
    await dialog.getByPlaceholder("Имя пользователя").fill("alice");
    await dialog.getByPlaceholder("••••••••").fill("correct horse battery");
    await dialog.getByRole("button", { name: "Войти в аккаунт" }).click();
    await dialog.getByText("Проверяем доступ…").waitFor();
    sent.settle({ status: 401, body: { code: "INVALID_LOGIN" } });
    await dialog.getByText("Неверный логин/пароль или аккаунт ещё не подтверждён в Telegram.").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    expect(await focusPlace(page, "Вход в BRANTOVER")).toMatch(/^(input|button):/);
  });

  it("after a failed settings save the focus goes back to the save button", async () => {
    const { browsing: { page }, native, server } = suite;
    const answer = later();
    await page.goto(server.origin + "/");
    const panel = await startSave(page, native, async () => {
      await answer.promise;
      throw "disk full";
    });
    await panel.getByRole("button", { name: "Сохранение…" }).waitFor();
    answer.settle(null);
    await panel.getByText("Не удалось сохранить настройки.").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    expect(await focusPlace(page, "Настройки Launcher")).toBe("button:Сохранить настройки");
  });

  it("the survey waits until no other dialog is open and takes no key meant for a field", async () => {
    const { browsing: { page }, native, server } = suite;
    let due = false;
    native
      .on("device_request", (args): Json => ({ status: 200, body: operation(args) === "restore" ? ACCOUNT : null }))
      .on("telemetry_survey", () => ({ available: due }))
      .on("telemetry_feedback", () => null);
    await startPaused(page, server.origin);
    await native.until(() => native.count("telemetry_survey") === 1, "the first survey ask");
    await page.getByRole("button", { name: "Профиль", exact: true }).first().click();
    await page.getByRole("button", { name: "Изменить профиль" }).click();
    const editor = page.getByRole("dialog", { name: "Изменение профиля" });
    const name = editor.getByPlaceholder("Игровой ник");
    await name.fill("Ёж");

    due = true;
    await page.clock.runFor(15_000);
    await native.until(() => native.count("telemetry_survey") === 2, "the survey ask that finds it due");
    await page.waitForFunction(() => (window as unknown as { __brantoverAnswered: Record<string, number> }).__brantoverAnswered.telemetry_survey === 2);
    await page.clock.runFor(50);
    await page.keyboard.type("ик ");
    expect(await name.inputValue()).toBe("Ёжик ");
    expect(await page.getByRole("dialog", { name: "Как прошла игра?" }).count()).toBe(0);

    await editor.getByRole("button", { name: "Закрыть" }).click();
    await page.clock.runFor(15_000);
    const survey = page.getByRole("dialog", { name: "Как прошла игра?" });
    await survey.waitFor();
    expect(native.count("telemetry_feedback")).toBe(0);
  });

  it("shows each settings failure with its own text", async () => {
    const { browsing: { page }, native, server } = suite;
    native
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => {
        throw "Не удалось прочитать настройки";
      })
      .on("discord_presence_enabled", () => {
        throw "Не удалось прочитать настройку";
      });
    await page.goto(server.origin + "/");
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    await panel.getByText("Настройки Discord недоступны.").waitFor();
    await panel.getByText("Настройки игры доступны в установленном лаунчере.").waitFor();
    expect(await panel.getByRole("slider").isDisabled()).toBe(true);
  });

  it("keeps the focus inside the open dialog through its changes, and in the page when the opener is gone", async () => {
    const { browsing: { page }, native, server } = suite;
    const poll = later();
    native.on("device_request", (args) => {
      const op = operation(args);
      if (op === "begin") return { status: 201, body: { telegramDeepLink: DEVICE_LINK, expiresAt: "2099-01-01T00:00:00Z" } };
      if (op === "poll") return poll.promise;
      return { status: 200, body: null };
    });
    native.on("account_request", (): Json => ({ status: 201, body: REGISTRATION }));
    await page.goto(server.origin + "/");

    // Registration: the form's button is pressed, then the form gives way to the pending stage.
    await page.getByRole("button", { name: "Создать аккаунт →" }).click();
    const registration = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
    await submitRegistration(registration);
    await registration.getByText("ABCDE-23456", { exact: true }).waitFor();
    expect(await focusIn(page, "Регистрация в BRANTOVER")).toBe(true);

    // Sign-in, reached from the registration: the device starts, then is dropped.
    await registration.getByRole("button", { name: "Войти", exact: true }).click();
    const signIn = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
    await signIn.getByPlaceholder("Имя пользователя").fill("alice");
    await signIn.getByPlaceholder("••••••••").fill("correct horse battery");
    await signIn.getByRole("button", { name: "Войти в аккаунт" }).click();
    await signIn.getByRole("button", { name: "Открыть Telegram" }).waitFor();
    expect(await focusIn(page, "Вход в BRANTOVER")).toBe(true);
    await signIn.getByRole("button", { name: "Отменить / войти заново" }).click();
    await signIn.getByRole("button", { name: "Войти в аккаунт" }).waitFor();
    expect(await focusIn(page, "Вход в BRANTOVER")).toBe(true);

    // Signed in: the "Создать аккаунт →" that opened the first dialog is gone.
    await signIn.getByPlaceholder("••••••••").fill("correct horse battery");
    await signIn.getByRole("button", { name: "Войти в аккаунт" }).click();
    await signIn.getByRole("button", { name: "Открыть Telegram" }).waitFor();
    poll.settle({ status: 200, body: ACCOUNT });
    await signIn.waitFor({ state: "hidden" });
    await page.waitForFunction(() => document.activeElement !== document.body);
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("MAIN");
  });

  it("shows the newest answer of the window's maximize state", async () => {
    const { browsing: { page }, native, server } = suite;
    let maximized = false;
    const slow = later<boolean>();
    let asks = 0;
    native
      .on("window.toggle_maximize", () => ((maximized = !maximized), null))
      .on("window.is_maximized", () => {
        asks += 1;
        // The second ask (a resize's) answers late, with the state from before the toggle.
        return asks === 2 ? slow.promise : maximized;
      });
    await page.goto(server.origin + "/");
    await native.until(() => native.count("window.is_maximized") === 1, "the first query");
    await native.emit(page, "window-resized", { width: 1280, height: 800 });
    await native.until(() => native.count("window.is_maximized") === 2, "the resize's query");
    await page.getByRole("button", { name: "Развернуть" }).click();
    await page.locator('button[aria-label="Восстановить"][aria-pressed="true"]').waitFor();
    slow.settle(false);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    expect(await page.getByRole("button", { name: "Восстановить" }).count()).toBe(1);
  });
});
