// What the root's polls and refreshes leave alone: an open article, a dialog above it,
// and the scroll offsets of the pages; and what a game start or a sign-out closes.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emptyProgress, FakeNative, gameStatus, openBrowser, startPageServer, type Browsing, type PageServer } from "./harness";

const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const SERVER = { state: "online", label: "Онлайн", playersOnline: 3, playersMax: 20, ping: 41, message: "Альфа тестирование" };
const SETTINGS = { memoryGb: 4, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const post = (n: number) => ({
  id: id(n),
  title: `Пост номер ${n}`,
  body: `Строка поста ${n}.\n`.repeat(150),
  publishedAt: "2026-05-01T10:00:00Z",
  hasPhoto: false,
  releaseVersion: null,
});
const profile = (playTicks: number) => ({
  profile: { username: "alice", registeredAt: "2026-01-01T00:00:00Z", city: "Новоград", role: "BUILDER", cityState: "CURRENT", playTicks },
});

describe("the root's polls and refreshes", () => {
  let server: PageServer;
  let browsing: Browsing;
  let native: FakeNative;
  let state: string;
  let signedIn: boolean;

  beforeAll(async () => {
    server = await startPageServer();
  });
  afterAll(() => server.stop());

  beforeEach(async () => {
    browsing = await openBrowser();
    state = "STOPPED";
    signedIn = true;
    // Every server and profile answer differs from the last, so each refresh is a change
    // the root shows.
    native = new FakeNative()
      .on("game_status", () => gameStatus(state))
      .on("update_status", () => emptyProgress)
      .on("launcher_news", () => Array.from({ length: 12 }, (_, n) => post(n + 1)))
      .on("server_status", () => ({ ...SERVER, playersOnline: native.count("server_status") }))
      .on("launcher_profile", () => profile(1200 * native.count("launcher_profile")))
      .on("device_request", () => ({ status: 200, body: signedIn ? ACCOUNT : null }))
      .on("window.is_maximized", () => false)
      .on("telemetry_survey", () => ({ available: false }))
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS)
      .on("discord_presence_enabled", () => true);
    await native.install(browsing.page);
    await browsing.page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
  });
  afterEach(async () => {
    await browsing.close();
  });

  const area = (page: Page) => page.locator(".page-area");
  const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("data-focus-mark") ?? document.activeElement?.outerHTML);

  // A minute of the page's life: status polls every 12 s, the server card every 15 s and
  // one profile refresh, each answered before the next.
  async function letPollsRun(page: Page) {
    const seen = { status: native.count("game_status"), server: native.count("server_status"), profile: native.count("launcher_profile") };
    for (let i = 0; i < 5; i += 1) {
      await page.clock.runFor(12_500);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    }
    await native.until(
      () => native.count("game_status") >= seen.status + 4 && native.count("server_status") >= seen.server + 3 && native.count("launcher_profile") > seen.profile,
      "a minute of polls",
    );
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }

  async function openArticle(page: Page) {
    await page.goto(server.origin + "/");
    await native.until(() => native.count("launcher_profile") >= 1, "the signed-in profile");
    await page.getByRole("navigation").getByRole("button", { name: "Новости" }).click();
    await page.locator(`[data-post="${id(3)}"]`).click();
    await page.getByRole("heading", { name: "Пост номер 3" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Назад к новостям");
    await area(page).evaluate((a) => (a.scrollTop = 900));
    expect(await area(page).evaluate((a) => a.scrollTop)).toBe(900);
  }

  it("keep an open article's scroll offset and the reader's focus", async () => {
    const { page } = browsing;
    await openArticle(page);
    // The reader has moved on from the back button.
    await page.keyboard.press("Tab");
    await page.evaluate(() => document.activeElement?.setAttribute("data-focus-mark", "reader"));
    await letPollsRun(page);
    expect(await area(page).evaluate((a) => a.scrollTop)).toBe(900);
    expect(await focused(page)).toBe("reader");
    // The article is still open and going back still lands on its entry.
    await page.getByRole("button", { name: "Назад к новостям" }).click();
    await page.waitForFunction((p) => document.activeElement?.getAttribute("data-post") === p, id(3));
  });

  it("keep the focus inside the settings panel open above an article", async () => {
    const { page } = browsing;
    await openArticle(page);
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    await panel.getByText("Установлено 16 ГБ · доступно для игры до 12 ГБ").waitFor();
    const folder = panel.getByRole("button", { name: "Открыть" });
    await folder.focus();
    await folder.evaluate((e) => e.setAttribute("data-focus-mark", "panel"));
    await letPollsRun(page);
    expect(await focused(page)).toBe("panel");
    expect(await area(page).evaluate((a) => a.scrollTop)).toBe(900);
    await page.keyboard.press("Escape");
    await page.getByRole("heading", { name: "Пост номер 3" }).waitFor();
    expect(await area(page).evaluate((a) => a.scrollTop)).toBe(900);
  });

  it("a logout goes home keeping each page's scroll offset, as navigation does", async () => {
    const { page } = browsing;
    await page.goto(server.origin + "/");
    await native.until(() => native.count("launcher_profile") >= 1, "the signed-in profile");
    await page.addStyleTag({ content: ".page-content { min-height: 4000px; }" });
    await area(page).evaluate((a) => (a.scrollTop = 400));
    await page.getByRole("navigation").getByRole("button", { name: "Профиль" }).click();
    await page.getByRole("button", { name: "Выйти из аккаунта" }).waitFor();
    await page.waitForFunction(() => document.querySelector(".page-area")!.scrollTop === 0);
    await area(page).evaluate((a) => (a.scrollTop = 250));
    signedIn = false;
    // Dispatched, so that no scrolling into view moves the offset first.
    await page.getByRole("button", { name: "Выйти из аккаунта" }).dispatchEvent("click");
    await page.getByText("Первый визит").waitFor();
    await page.waitForFunction(() => document.querySelector(".page-area")!.scrollTop === 400);
    await page.getByRole("navigation").getByRole("button", { name: "Профиль" }).click();
    await page.getByRole("button", { name: "Войти в аккаунт" }).waitFor();
    await page.waitForFunction(() => document.querySelector(".page-area")!.scrollTop === 250);
  });

  it.each([
    ["a game starts", "starts"],
    ["the player signs out", "signs out"],
  ])("close an open survey when %s", async (_what, event) => {
    const { page } = browsing;
    native.on("telemetry_survey", () => ({ available: true })).on("telemetry_feedback", () => null);
    await page.goto(server.origin + "/");
    const survey = page.getByRole("dialog", { name: "Как прошла игра?" });
    await survey.getByText("Пара ответов поможет улучшить сервер. Опрос появляется не чаще раза в неделю.").waitFor();
    if (event === "starts") {
      state = "STARTING";
      await native.emit(page, "game-job", gameStatus("STARTING", "Запуск"));
    } else {
      // The profile page's logout, reached under the survey as a script would.
      signedIn = false;
      await page.getByRole("navigation").getByRole("button", { name: "Профиль" }).dispatchEvent("click");
      await page.getByRole("button", { name: "Выйти из аккаунта" }).dispatchEvent("click");
      await page.getByText("Первый визит").waitFor();
    }
    await page.waitForFunction(() => document.querySelector(".modal-layer.is-open") === null);
    // Closed, not skipped: nothing was sent for it.
    expect(native.count("telemetry_feedback")).toBe(0);
  });
});
