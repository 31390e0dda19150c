import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { emptyProgress, FakeNative, gameStatus, openBrowser, screenshot, startPageServer, type Browsing, type PageServer } from "./harness";

const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
type Json = Parameters<FakeNative["emit"]>[2];

// A command answer that the test gives when it chooses.
function later() {
  let settle: (answer: () => Json) => void = () => undefined;
  const answer = new Promise<Json>((resolve, reject) => {
    settle = (make) => {
      try {
        resolve(make());
      } catch (error) {
        reject(error);
      }
    };
  });
  return { answer, give: (value: Json) => settle(() => value), refuse: (text: string) => settle(() => { throw text; }) };
}

describe("the launch bar and the progress drawer", () => {
  let server: PageServer;
  let browsing: Browsing;
  let native: FakeNative;
  let progress: Json;
  let state: string;

  beforeAll(async () => {
    server = await startPageServer();
  });
  afterAll(() => server.stop());

  beforeEach(async () => {
    browsing = await openBrowser();
    progress = emptyProgress;
    state = "STOPPED";
    native = new FakeNative()
      .on("game_status", () => gameStatus(state))
      .on("update_status", () => progress)
      .on("launcher_news", () => [])
      .on("device_request", () => ({ status: 200, body: ACCOUNT }));
    await native.install(browsing.page);
  });
  afterEach(async () => {
    await browsing.close();
  });

  const bar = (page: Page) => page.locator("footer.launchbar");
  const barText = async (page: Page) =>
    [await bar(page).locator(".launch-line").innerText(), await bar(page).locator(".launch-hint").innerText()];
  const reportRequired = (page: Page, required: boolean) =>
    page.evaluate((r) => window.dispatchEvent(new CustomEvent("launcher-update-required", { detail: r })), required);
  const open = async (page: Page) => {
    await page.goto(server.origin + "/");
    await page.getByText("С возвращением, alice").waitFor();
  };
  const until = (page: Page, line: string) => bar(page).locator(".launch-line", { hasText: line }).waitFor();

  it("shows a failed launch and a failed check with their own texts and retries", async () => {
    const { page } = browsing;
    native.on("game_start", () => {
      throw "Java не найдена";
    });
    native.on("game_prepare", () => {
      throw "Manifest signature invalid";
    });
    await open(page);
    expect(await barText(page)).toEqual(["Сборка ещё не проверена", "Проверка файлов начнётся при запуске."]);

    await bar(page).getByRole("button", { name: "Играть" }).click();
    await until(page, "Запуск не завершён");
    expect(await barText(page)).toEqual(["Запуск не завершён", "Java не найдена"]);
    await bar(page).getByRole("button", { name: "Повторить запуск" }).waitFor();

    // A check is offered while a launcher update is required; its failure reads as a check's.
    await reportRequired(page, true);
    await bar(page).getByRole("button", { name: "Проверить сборку" }).click();
    await native.until(() => native.count("game_prepare") === 1, "the check");
    await bar(page).locator(".launch-hint", { hasText: "Manifest signature invalid" }).waitFor();
    expect(await barText(page)).toEqual(["Проверка не завершена", "Manifest signature invalid"]);
    await screenshot(page, "launch-bar-failed-check");

    // Without the update, the failed check's retry is the primary button.
    await reportRequired(page, false);
    await bar(page).getByRole("button", { name: "Повторить проверку" }).click();
    await native.until(() => native.count("game_prepare") === 2, "the retried check");
    expect(native.count("game_start")).toBe(1);

    // The drawer's retry repeats the last action.
    await bar(page).getByRole("button", { name: "Подробности" }).click();
    const drawer = page.getByRole("dialog", { name: "Подготовка игры" });
    await drawer.getByRole("alert").filter({ hasText: "Manifest signature invalid" }).waitFor();
    await drawer.getByRole("button", { name: "Повторить проверку сборки" }).click();
    await native.until(() => native.count("game_prepare") === 3, "the drawer's retry");
    await drawer.getByRole("button", { name: "Скрыть" }).click();
    expect(await page.locator(".modal-layer.is-open").count()).toBe(0);
  });

  it("blocks the launch but not the check while a mandatory launcher update is pending", async () => {
    const { page } = browsing;
    const check = later();
    native.on("game_prepare", () => {
      progress = { ...(emptyProgress as object), phase: "CHECKING" };
      return check.answer;
    });
    await open(page);
    await reportRequired(page, true);
    await until(page, "Требуется обновление лаунчера");
    expect(await barText(page)).toEqual(["Требуется обновление лаунчера", "Подготовка файлов игры доступна отдельно."]);
    expect(await bar(page).locator("button.launch-primary").count()).toBe(0);
    await screenshot(page, "launch-bar-update-required");

    await bar(page).getByRole("button", { name: "Проверить сборку" }).click();
    await until(page, "Проверка обновлений");
    // While the check runs the primary button shows the work, disabled.
    expect(await bar(page).locator("button.launch-primary").isDisabled()).toBe(true);
    progress = { ...(emptyProgress as object), phase: "READY", version: "1.4.0" };
    check.give(progress);
    await until(page, "Требуется обновление лаунчера");
    // The build is ready, the launch still waits for the launcher: nothing to press.
    expect(await bar(page).locator("button.launch-primary, button.launch-check").count()).toBe(0);
    expect(native.count("game_start")).toBe(0);
  });

  it("moves the drawer through its steps as the counters come in, with the speed of the download", async () => {
    const { page } = browsing;
    const start = later();
    native.on("game_start", () => start.answer);
    await page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T12:00:01Z"));
    await open(page);
    const details = bar(page).getByRole("button", { name: "Подробности" });
    await details.click();
    const drawer = page.getByRole("dialog", { name: "Подготовка игры" });
    await drawer.getByText("Сборка ещё не проверена").waitFor();
    await drawer.getByText("Проверка начнётся при запуске игры.").waitFor();
    await drawer.getByRole("button", { name: "Скрыть" }).click();

    await bar(page).getByRole("button", { name: "Играть" }).click();
    await native.until(() => native.count("game_start") === 1, "the start");
    await details.click();
    await drawer.getByText("Подготовка Minecraft").waitFor();
    const current = drawer.locator('[aria-current="step"]');
    const meter = drawer.getByRole("progressbar", { name: "Прогресс текущего этапа" });
    const barMeter = bar(page).getByRole("progressbar", { name: "Прогресс текущего этапа" });

    // Each step is one poll 750 ms later.
    const step = async (next: Json, wait: Locator) => {
      progress = next;
      const seen = native.count("update_status");
      await page.clock.runFor(750);
      await native.until(() => native.count("update_status") > seen, "the next poll");
      await wait.waitFor();
    };
    const p = (fields: Record<string, Json>): Json => ({ ...(emptyProgress as object), ...fields });

    await step(p({ phase: "CHECKING", checkedFiles: 5, totalFiles: 20, cachedFiles: 3 }), drawer.getByText("Проверено 5 / 20 файлов"));
    expect(await current.innerText()).toBe("1 · Проверка сборки");
    await drawer.getByText("Из кэша ассетов: 3 · код проверяется по SHA-256").waitFor();
    expect(await meter.getAttribute("value")).toBe("25");
    expect(await barText(page)).toEqual(["Проверка обновлений", "5 / 20 файлов"]);

    // A download without a known total: an indeterminate bar.
    await step(p({ phase: "DOWNLOADING", changedFiles: 5 }), drawer.getByText("0.0 МБ / 0.0 МБ · 0 / 5 файлов"));
    expect(await current.innerText()).toBe("2 · Загрузка");
    expect(await drawer.locator("li").first().innerText()).toBe("✓ · Проверка сборки");
    expect(await barText(page)).toEqual(["Загрузка", "0.0 МБ / 0.0 МБ"]);
    expect(await barMeter.getAttribute("value")).toBeNull();

    await step(
      p({ phase: "DOWNLOADING", changedFiles: 5, completedFiles: 2, downloadedBytes: 13_107_200, totalBytes: 26_214_400 }),
      drawer.getByText(/^12\.5 МБ \/ 25\.0 МБ · 2 \/ 5 файлов · \d+\.\d МБ\/с$/),
    );
    expect(await barMeter.getAttribute("value")).toBe("50");
    expect(await barText(page)).toEqual(["Загрузка", "12.5 МБ / 25.0 МБ"]);
    await screenshot(page, "progress-drawer-downloading");

    await step(p({ phase: "VERIFYING", downloadedBytes: 26_214_400, totalBytes: 26_214_400 }), drawer.getByText("Проверяем целостность скачанных файлов перед установкой."));
    expect(await current.innerText()).toBe("3 · Проверка файлов");
    expect(await meter.getAttribute("value")).toBeNull();
    await step(p({ phase: "APPLYING" }), drawer.getByText("Применяем проверенные файлы. Можно свернуть окно: задача продолжится в трее."));
    await step(p({ phase: "READY", version: "1.4.0", changedFiles: 5 }), bar(page).locator(".launch-line", { hasText: "Подготовка Minecraft" }));
    expect(await current.innerText()).toBe("5 · Готово");
    expect(await drawer.locator(".badge").innerText()).toBe("1.4.0");

    state = "RUNNING";
    start.give(gameStatus("RUNNING", "Minecraft запущен"));
    await drawer.getByText("Обновление файлов заблокировано, пока работает игра.").waitFor();
    expect(await drawer.locator("h2").innerText()).toContain("Minecraft запущен");
    expect(await barText(page)).toEqual(["Minecraft запущен", "Лаунчер можно скрыть в трей."]);
    expect(await bar(page).locator("button.launch-primary").innerText()).toBe("Игра запущена");
  });
});
