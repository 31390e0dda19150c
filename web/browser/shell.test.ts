import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { emptyProgress, FakeNative, gameStatus, openBrowser, screenshot, startPageServer, type Browsing, type PageServer } from "./harness";

const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const SERVER = { state: "online", label: "Онлайн", playersOnline: 3, playersMax: 20, ping: 41, message: "Альфа тестирование" };

describe("the page inside the launcher", () => {
  let server: PageServer;
  let browsing: Browsing;
  let native: FakeNative;
  let state = "STOPPED";

  beforeAll(async () => {
    server = await startPageServer();
  });
  afterAll(() => server.stop());

  beforeEach(async () => {
    browsing = await openBrowser();
    state = "STOPPED";
    native = new FakeNative()
      .on("game_status", () => gameStatus(state))
      .on("update_status", () => emptyProgress)
      .on("launcher_news", () => [])
      .on("server_status", () => SERVER)
      .on("device_request", (args) => {
        if ((args as { operation: string }).operation === "restore") return { status: 200, body: ACCOUNT };
        return { status: 200, body: null };
      })
      .on("window.is_maximized", () => false);
    await native.install(browsing.page);
  });
  afterEach(async () => {
    await browsing.close();
  });

  it("asks in order at start, polls every 750 ms while STARTING, 12 s otherwise, and refreshes on game-job", async () => {
    const { page } = browsing;
    state = "STARTING";
    const policy: string[] = [];
    page.on("response", (r) => r.url().endsWith("/") && policy.push(r.headers()["content-security-policy"] ?? ""));
    await page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T12:00:01Z"));
    await page.goto(server.origin + "/");
    await native.until(() => native.count("device_request") === 1, "the restore");
    expect(policy[0]).toMatch(/^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; /);
    expect(native.names().slice(0, 5)).toEqual(["game_status", "update_status", "launcher_news", "server_status", "device_request"]);
    expect(native.calls.find((c) => c.name === "device_request")!.args).toEqual({ operation: "restore" });
    expect(native.names("listen")).toEqual(expect.arrayContaining(["game-job", "window-resized"]));
    await page.getByText("Мой сервер").waitFor();
    await page.getByText("С возвращением, alice").waitFor();
    await native.until(() => native.count("launcher_profile") === 1, "the profile of the restored account");

    // STARTING: the next poll 750 ms after the answer, not before. (Focus at load may have
    // refreshed once more; the count from here on is what matters.)
    const polls = () => native.count("game_status");
    let seen = polls();
    await page.clock.runFor(749);
    await page.evaluate(() => 0);
    expect(polls()).toBe(seen);
    await page.clock.runFor(1);
    await native.until(() => polls() === seen + 1 && native.count("update_status") === seen + 1, "the 750 ms poll");

    // STOPPED: 12 s apart.
    state = "STOPPED";
    await page.clock.runFor(750);
    await native.until(() => polls() === seen + 2, "the next poll");
    seen = polls();
    await page.clock.runFor(11_999);
    await page.evaluate(() => 0);
    expect(polls()).toBe(seen);
    await page.clock.runFor(1);
    await native.until(() => polls() === seen + 1, "the 12 s poll");

    // game-job: the payload shows at once, and a refresh follows without waiting.
    state = "RUNNING";
    seen = polls();
    await native.emit(page, "game-job", gameStatus("RUNNING", "Minecraft запущен"));
    await native.until(() => polls() === seen + 1, "the refresh after game-job");
    await page.locator('.launch-status[data-state="RUNNING"]').waitFor();
    await screenshot(page, "page-shell-inside");
  });

  it("runs the window operations through the bridge, one at a time, with the maximize state", async () => {
    const { page } = browsing;
    let maximized = false;
    native.on("window.is_maximized", () => maximized).on("window.toggle_maximize", () => {
      maximized = !maximized;
      return null;
    });
    await page.goto(server.origin + "/");
    await native.until(() => native.count("window.is_maximized") === 1, "the first maximize query");
    for (const [label, op] of [
      ["Скрыть в трей", "window.hide"],
      ["Свернуть", "window.minimize"],
      ["Закрыть", "window.close"],
    ] as const) {
      await page.getByRole("button", { name: label, exact: true }).click();
      await native.until(() => native.count(op) === 1, op);
    }
    await page.getByRole("button", { name: "Развернуть" }).click();
    await page.locator('button[aria-label="Восстановить"][aria-pressed="true"]').waitFor();
    expect(native.count("window.toggle_maximize")).toBe(1);

    // A resize event asks again.
    maximized = false;
    const asked = native.count("window.is_maximized");
    await native.emit(page, "window-resized", { width: 1280, height: 800 });
    await page.getByRole("button", { name: "Развернуть" }).waitFor();
    expect(native.count("window.is_maximized")).toBe(asked + 1);

    // A failing operation shows its text.
    native.on("window.minimize", () => {
      throw "operation failed";
    });
    await page.getByRole("button", { name: "Свернуть" }).click();
    await page.getByText("Не удалось изменить окно. Попробуйте ещё раз.").waitFor();

    // The bar drags the window from its empty part only; a double click there maximizes.
    const bar = page.locator("header.titlebar");
    await bar.click({ position: { x: 400, y: 20 } });
    await native.until(() => native.count("window.start_dragging") === 1, "dragging from the bar");
    await page.getByRole("button", { name: "Скрыть в трей" }).click();
    await native.until(() => native.count("window.hide") === 2, "the second hide");
    expect(native.count("window.start_dragging")).toBe(1);
    await bar.dblclick({ position: { x: 400, y: 20 } });
    await native.until(() => native.count("window.internal_toggle_maximize") === 1, "the double click");
  });

  it("navigates between the four pages, keeps each page's scroll offset and traps focus in a dialog", async () => {
    const { page } = browsing;
    await page.goto(server.origin + "/");
    const nav = page.getByRole("navigation", { name: "Основная навигация" });
    const names = await nav.getByRole("button").allInnerTexts();
    expect(names.map((n) => n.trim())).toEqual(["Главная", "Новости", "Профиль", "О сервере"]);
    await page.addStyleTag({ content: ".page-content { min-height: 4000px; }" });
    await page.evaluate(() => (document.querySelector(".page-area")!.scrollTop = 500));
    await nav.getByRole("button", { name: "Новости" }).click();
    await page.locator('.breadcrumb-page:text-is("Новости")').waitFor();
    expect(await nav.locator('[aria-current="page"]').innerText()).toContain("Новости");
    expect(await page.evaluate(() => document.querySelector(".page-area")!.scrollTop)).toBe(0);
    await nav.getByRole("button", { name: "Главная страница" }).click();
    await page.waitForFunction(() => document.querySelector(".page-area")!.scrollTop === 500);

    // The settings panel: focus goes in, Tab stays in, Escape closes and focus comes back.
    const opener = page.getByRole("button", { name: "Настройки" });
    await opener.click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Закрыть настройки");
    await page.keyboard.press("Tab");
    expect(await panel.evaluate((p) => p.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Настройки");
    expect(await page.locator(".modal-layer.is-open").count()).toBe(0);
  });
});

describe("the page with a native side that answers nonsense", () => {
  it("stays whole: the server card falls back and the game status keeps its default", async () => {
    const server = await startPageServer();
    const browsing = await openBrowser();
    const errors: string[] = [];
    try {
      const { page } = browsing;
      page.on("pageerror", (e) => errors.push(e.message));
      const native = new FakeNative()
        .on("game_status", () => ({ state: 7 }))
        .on("update_status", () => null)
        .on("server_status", () => "online")
        .on("launcher_news", () => ({ not: "a feed" }))
        .on("device_request", () => ({ status: 200, body: { status: "AUTHENTICATED", username: "Bad Name" } }));
      await native.install(page);
      await page.goto(server.origin + "/");
      await page.getByText("Нет связи с сервером").waitFor();
      await page.getByText("Новости временно недоступны. Игра и вход продолжают работать.").waitFor();
      await native.emit(page, "game-job", "garbage");
      await native.until(() => native.count("game_status") >= 2, "the refresh after game-job");
      await page.locator('.launch-status[data-state="STOPPED"]').waitFor();
      await page.locator("button.launch-primary", { hasText: "Войти" }).waitFor();
      expect(errors).toEqual([]);
    } finally {
      await browsing.close();
      server.stop();
    }
  });
});

describe("the page in a plain browser", () => {
  it("renders fully, disables the window buttons and asks the backend only for the news", async () => {
    const server = await startPageServer(false);
    const browsing = await openBrowser();
    try {
      const { page } = browsing;
      const outside: { method: string; url: string; cookie?: string }[] = [];
      await page.route("**/*", (route) => {
        const request = route.request();
        if (request.url().startsWith(server.origin + "/")) return route.continue();
        outside.push({ method: request.method(), url: request.url(), cookie: request.headers()["cookie"] });
        if (request.url() === "https://api.brantover.net/api/launcher/news")
          return route.fulfill({ status: 200, contentType: "application/json", body: "[]", headers: { "Access-Control-Allow-Origin": "*" } });
        return route.abort();
      });
      await page.goto(server.origin + "/");
      await page.getByText("Статус доступен в Launcher").waitFor();
      await page.getByText("Здесь появятся публикации команды сервера.").waitFor();
      for (const label of ["Скрыть в трей", "Свернуть", "Развернуть", "Закрыть"])
        expect(await page.getByRole("button", { name: label, exact: true }).isDisabled()).toBe(true);
      await page.locator("button.launch-primary", { hasText: "Войти" }).waitFor();
      await page.getByRole("button", { name: "Настройки" }).click();
      await page.getByText("Настройки игры доступны в установленном лаунчере.").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("button.launch-primary").click();
      await page.getByRole("dialog", { name: "Вход в BRANTOVER" }).waitFor();
      await screenshot(page, "page-shell-outside");
      expect(outside).toEqual([{ method: "GET", url: "https://api.brantover.net/api/launcher/news", cookie: undefined }]);
    } finally {
      await browsing.close();
      server.stop();
    }
  });
});
