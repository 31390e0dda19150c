import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { emptyProgress, FakeNative, gameStatus, openBrowser, screenshot, startPageServer, type Browsing, type PageServer } from "./harness";

const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const SERVER = { state: "online", label: "Онлайн", playersOnline: 3, playersMax: 20, ping: 41, message: "Альфа тестирование" };
const SETTINGS = { memoryGb: 4, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const post = (n: number, releaseVersion: string | null = null) => ({
  id: id(n),
  title: `Пост номер ${n}`,
  body: `Текст поста ${n}`,
  publishedAt: "2026-05-01T10:00:00Z",
  hasPhoto: n === 2,
  releaseVersion,
});

describe("the screens inside the launcher", () => {
  let server: PageServer;
  let browsing: Browsing;
  let native: FakeNative;
  let state: string;
  let feed: unknown;
  let signedIn: boolean;

  beforeAll(async () => {
    server = await startPageServer();
  });
  afterAll(() => server.stop());

  beforeEach(async () => {
    browsing = await openBrowser();
    state = "STOPPED";
    feed = [];
    signedIn = false;
    native = new FakeNative()
      .on("game_status", () => gameStatus(state))
      .on("update_status", () => emptyProgress)
      .on("launcher_news", () => feed as never)
      .on("server_status", () => SERVER)
      .on("device_request", () => ({ status: 200, body: signedIn ? ACCOUNT : null }))
      .on("window.is_maximized", () => false)
      .on("telemetry_survey", () => ({ available: false }))
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS)
      .on("discord_presence_enabled", () => true);
    await native.install(browsing.page);
  });
  afterEach(async () => {
    await browsing.close();
  });

  const openSettings = async () => {
    await browsing.page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = browsing.page.getByRole("dialog", { name: "Настройки Launcher" });
    await panel.getByText("Установлено 16 ГБ · доступно для игры до 12 ГБ").or(panel.getByText("Установлено 4 ГБ")).first().waitFor();
    return panel;
  };

  it("saves exactly the edited settings, and the motion switch applies and lasts without saving", async () => {
    const { page } = browsing;
    native.on("save_launcher_settings", () => null);
    await page.goto(server.origin + "/");
    const panel = await openSettings();
    await native.until(() => native.count("discord_presence_enabled") === 1, "the Discord preference");
    const save = panel.getByRole("button", { name: "Сохранить настройки" });
    expect(await save.isDisabled()).toBe(true);
    await panel.getByText("Настройки хранятся на этом устройстве.").waitFor();

    await panel.getByRole("slider", { name: "Память для игры" }).fill("6");
    await panel.getByText("Есть несохранённые изменения.").waitFor();
    await panel.getByRole("button", { name: "1920 × 1080" }).click();
    await panel.getByRole("switch", { name: "Скрывать Launcher в трей" }).click();
    await panel.getByRole("switch", { name: "Диагностика и обратная связь" }).click();
    await save.click();
    await panel.getByText("Сохранено. Применится при следующем запуске игры.").waitFor();
    const saved = native.calls.filter((c) => c.name === "save_launcher_settings");
    expect(saved.map((c) => JSON.stringify(c.args))).toEqual([
      '{"settings":{"memoryGb":6,"width":1920,"height":1080,"hideAfterLaunch":true,"autoStart":true,"diagnosticsEnabled":false}}',
    ]);
    expect(await save.isDisabled()).toBe(true);

    // A failed save says so and keeps the edit.
    native.on("save_launcher_settings", () => {
      throw "Недопустимые параметры игры";
    });
    await panel.getByRole("switch", { name: "Запускать игру после подготовки" }).click();
    await save.click();
    await panel.getByText("Не удалось сохранить настройки.").waitFor();
    expect(await save.isDisabled()).toBe(false);

    // Discord saves at once with the opposite value.
    native.on("save_discord_presence", () => null);
    const discord = panel.getByRole("switch", { name: "Активность в Discord" });
    expect(await discord.getAttribute("aria-checked")).toBe("true");
    await discord.click();
    await page.locator('[role="switch"][aria-label="Активность в Discord"][aria-checked="false"]').waitFor();
    expect(native.calls.find((c) => c.name === "save_discord_presence")!.args).toEqual({ enabled: false });

    await panel.getByRole("switch", { name: "Минимальные анимации" }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.motion)).toBe("minimal");
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.motion === "minimal");
    expect(native.calls.filter((c) => c.name === "save_launcher_settings")).toHaveLength(2);
  });

  it("disables the memory slider and warns when the computer has too little memory", async () => {
    const { page } = browsing;
    native.on("launcher_memory", () => ({ totalGb: 4, maxGb: 2, recommendedGb: 2 }));
    await page.goto(server.origin + "/");
    const panel = await openSettings();
    await panel.getByText("Установлено 4 ГБ · доступно для игры до 2 ГБ").waitFor();
    await panel.getByRole("alert").filter({ hasText: "Недостаточно памяти для выбранного значения." }).waitFor();
    expect(await panel.getByRole("slider", { name: "Память для игры" }).isDisabled()).toBe(true);
    expect(await panel.getByRole("button", { name: /^Рекомендуется/ }).count()).toBe(0);
    // The other game controls still work.
    expect(await panel.getByRole("button", { name: "1600 × 900" }).isDisabled()).toBe(false);
    await screenshot(page, "settings-low-memory");
  });

  it("shows a settings failure and leaves the game controls off", async () => {
    const { page } = browsing;
    native
      .on("launcher_settings", () => {
        throw "Не удалось прочитать настройки";
      })
      .on("launcher_memory", () => {
        throw "Не удалось определить RAM компьютера";
      });
    await page.goto(server.origin + "/");
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
    await panel.getByText("Настройки игры доступны в установленном лаунчере.").waitFor();
    expect(await panel.getByRole("slider").isDisabled()).toBe(true);
    expect(await panel.getByRole("switch", { name: "Скрывать Launcher в трей" }).isDisabled()).toBe(true);
    native.on("open_game_folder", () => {
      throw "Не удалось открыть папку игры";
    });
    await panel.getByRole("button", { name: "Открыть" }).click();
    await panel.getByText("Не удалось открыть папку игры.").waitFor();
  });

  it.each([
    ["51 items", () => Array.from({ length: 51 }, (_, n) => post(n))],
    ["a duplicate id", () => [post(1), post(2), post(1)]],
    ["a title of 121 characters", () => [{ ...post(1), title: "т".repeat(121) }]],
    ["a release version of two groups", () => [post(1, "1.2")]],
  ])("refuses a news feed with %s", async (_name, make) => {
    const { page } = browsing;
    feed = make();
    await page.goto(server.origin + "/");
    await page.getByText("Новости временно недоступны. Игра и вход продолжают работать.").waitFor();
    expect(await page.locator(".news-card").count()).toBe(0);
    await page.getByRole("navigation").getByRole("button", { name: "Новости" }).click();
    await page.getByRole("button", { name: "Повторить" }).waitFor();
    feed = [post(1)];
    await page.getByRole("button", { name: "Повторить" }).click();
    await page.getByRole("button", { name: /Пост номер 1/ }).waitFor();
  });

  it("shows the home block, filters the news page, opens a post and returns to it, records a seen release", async () => {
    const { page } = browsing;
    feed = [post(1), post(2), post(3, "0.2.0"), post(4), ...Array.from({ length: 20 }, (_, n) => post(10 + n))];
    await page.goto(server.origin + "/");
    const cards = page.locator(".news-card");
    await cards.first().waitFor();
    expect((await cards.locator(".news-title").allInnerTexts()).map((t) => t.trim())).toEqual(["Пост номер 3", "Пост номер 1", "Пост номер 2"]);
    expect(await cards.first().locator(".eyebrow").innerText()).toBe("ОБНОВЛЕНИЕ · 0.2.0");

    // A card opens the changelog dialog; closing it records the release.
    await cards.first().click();
    const dialog = page.getByRole("dialog", { name: "Пост номер 3" });
    await dialog.getByText(/^Обновление · 0\.2\.0 · 1 мая$/).waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === "Понятно, закрыть");
    await page.keyboard.press("Escape");
    expect(await page.evaluate(() => localStorage.getItem("brantover.news.seen.v1"))).toBe(id(3));

    await page.getByRole("button", { name: "Все новости" }).click();
    await page.getByRole("heading", { name: "Новости и обновления" }).waitFor();
    const entries = page.locator(".news-entry");
    expect(await entries.count()).toBe(24);
    await page.getByRole("button", { name: "Changelog" }).click();
    expect(await entries.count()).toBe(1);
    expect(await page.getByRole("button", { name: "Changelog" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Все новости" }).click();

    const area = page.locator(".page-area");
    await area.evaluate((a) => (a.scrollTop = 300));
    const offset = await area.evaluate((a) => a.scrollTop);
    expect(offset).toBeGreaterThan(0);
    await page.locator(`[data-post="${id(2)}"]`).click();
    await page.getByRole("heading", { name: "Пост номер 2" }).waitFor();
    await page.getByText("Пост опубликован с фотографией. Фотография доступна в Telegram-боте.").waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe("Назад к новостям");
    expect(await area.evaluate((a) => a.scrollTop)).toBe(0);
    await page.keyboard.press("Enter");
    await page.waitForFunction((p) => document.activeElement?.getAttribute("data-post") === p, id(2));
    expect(await area.evaluate((a) => a.scrollTop)).toBe(offset);
  });

  it("asks for the server status at once, 15 s after each answer and 60 s while hidden", async () => {
    const { page } = browsing;
    await page.addInitScript(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => (window as unknown as { __hidden?: boolean }).__hidden === true });
    });
    await page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T12:00:01Z"));
    native.on("server_status", () => (native.count("server_status") > 2 ? { ...SERVER, playersOnline: 30 } : SERVER));
    await page.goto(server.origin + "/");
    await native.until(() => native.count("server_status") === 1, "the first ask");
    const card = page.getByRole("region", { name: "Статус сервера" });
    await card.getByText("3 / 20 игроков").waitFor();
    await card.getByText("41 мс").waitFor();

    const asks = () => native.count("server_status");
    const expectNext = async (ms: number, what: string) => {
      const seen = asks();
      await page.clock.runFor(ms - 1);
      await page.evaluate(() => 0);
      expect(asks()).toBe(seen);
      await page.clock.runFor(1);
      await native.until(() => asks() === seen + 1, what);
    };
    await expectNext(15_000, "the 15 s ask");
    await page.evaluate(() => ((window as unknown as { __hidden?: boolean }).__hidden = true));
    // The delay is chosen when an answer arrives: this one still waits 15 s, the next 60 s.
    await expectNext(15_000, "the ask after the visible answer");
    await expectNext(60_000, "the 60 s ask while hidden");
    // More players than room: the bar is full, not wider.
    await card.getByText("30 / 20 игроков").waitFor();
    expect(await card.locator(".capacity-fill").evaluate((e) => (e as HTMLElement).style.width)).toBe("100%");

    // A rejection shows the fallback card and the loop goes on.
    native.on("server_status", () => {
      throw "offline";
    });
    await expectNext(60_000, "the ask that fails");
    await card.getByText("Нет связи с сервером").waitFor();
    await card.getByText("Игроки: нет данных").waitFor();
    await card.getByText("—").waitFor();
  });

  it("offers the survey while signed in and idle, sends the chosen codes, and a skip sends SKIP once", async () => {
    const { page } = browsing;
    signedIn = true;
    state = "RUNNING";
    native.on("telemetry_survey", () => ({ available: true })).on("telemetry_feedback", () => null);
    await page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
    await page.goto(server.origin + "/");
    await native.until(() => native.count("launcher_profile") >= 1, "the signed-in profile");
    await page.clock.runFor(20_000);
    expect(native.count("telemetry_survey")).toBe(0);

    state = "STOPPED";
    await native.emit(page, "game-job", gameStatus("STOPPED"));
    const survey = page.getByRole("dialog", { name: "Как прошла игра?" });
    await survey.getByText("Пара ответов поможет улучшить сервер. Опрос появляется не чаще раза в неделю.").waitFor();
    const send = survey.getByRole("button", { name: "Отправить" });
    expect(await send.isDisabled()).toBe(true);
    await survey.getByRole("button", { name: "Лаги или ошибки" }).click();
    await survey.getByRole("button", { name: "Железные дороги" }).click();
    await survey.getByRole("button", { name: "Город" }).click();
    expect(await survey.getByRole("button", { name: "Город" }).getAttribute("aria-pressed")).toBe("true");
    await send.click();
    await native.until(() => native.count("telemetry_feedback") === 1, "the answer");
    expect(native.calls.find((c) => c.name === "telemetry_feedback")!.args).toEqual({ reason: "LAGS", interest: "CITY" });
    await page.waitForFunction(() => document.querySelector(".modal-layer.is-open") === null);

    // Offered again: only an interest chosen, the reason goes as SKIP.
    await page.clock.runFor(15_000);
    await survey.getByRole("button", { name: "Общение" }).waitFor();
    expect(await survey.getByRole("button", { name: "Лаги или ошибки" }).getAttribute("aria-pressed")).toBe("false");
    native.on("telemetry_feedback", () => {
      throw "Недопустимый ответ";
    });
    await survey.getByRole("button", { name: "Общение" }).click();
    await send.click();
    await survey.getByText("Не удалось сохранить ответ. Можно закрыть окно.").waitFor();
    expect(native.calls.filter((c) => c.name === "telemetry_feedback")[1].args).toEqual({ reason: "SKIP", interest: "SOCIAL" });

    // Escape skips: SKIP for both, and the survey is not asked for again.
    native.on("telemetry_feedback", () => null);
    await page.keyboard.press("Escape");
    await native.until(() => native.count("telemetry_feedback") === 3, "the skip");
    expect(native.calls.filter((c) => c.name === "telemetry_feedback")[2].args).toEqual({ reason: "SKIP", interest: "SKIP" });
    const asked = native.count("telemetry_survey");
    await page.clock.runFor(60_000);
    expect(native.count("telemetry_survey")).toBe(asked);
  });

  // A skin drawn in the page: the face in red, the hat layer in blue over its left half.
  const skin = (width: number, height: number) =>
    browsing.page.evaluate(
      ([w, h]) => {
        const canvas = document.createElement("canvas");
        canvas.width = w;
        canvas.height = h;
        const c = canvas.getContext("2d")!;
        c.fillStyle = "#ff0000";
        c.fillRect(8, 8, 8, 8);
        c.fillStyle = "#0000ff";
        c.fillRect(40, 8, 4, 8);
        return canvas.toDataURL("image/png");
      },
      [width, height] as const,
    );

  it.each([
    [64, 32, true],
    [64, 64, true],
    [128, 128, false],
  ])("shows the profile card with a %ix%i skin (head drawn: %s) and saves the editor", async (width, height, drawn) => {
    const { page } = browsing;
    signedIn = true;
    await page.goto(server.origin + "/");
    const skinData = await skin(width, height);
    native.on("launcher_profile", () => ({
      profile: { username: "alice", registeredAt: new Date(Date.now() - 3 * 86_400_000).toISOString(), city: "Новоград", role: "BUILDER", cityState: "CURRENT", playTicks: 150_000 },
      skinData,
    }));
    await page.reload();
    await page.getByRole("navigation").getByRole("button", { name: "Профиль" }).click();
    const card = page.getByRole("region", { name: "Профиль игрока" });
    await card.getByText("2 ч 5 мин").waitFor();
    await card.getByText("Строитель").waitFor();
    await card.getByText("В BRANTOVER уже 3 дн.").waitFor();
    await card.getByText("Синхронизация актуальна").waitFor();
    const avatar = card.getByRole("img", { name: drawn ? "Голова игрового скина" : "Аватар игрока" });
    await avatar.waitFor();
    if (drawn) {
      const pixels = await avatar.locator("canvas").evaluate((c) => {
        const data = (c as HTMLCanvasElement).getContext("2d")!.getImageData(0, 0, 64, 64).data;
        const at = (x: number, y: number) => Array.from(data.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 3));
        return [at(4, 30), at(60, 30)];
      });
      expect(pixels).toEqual([
        [0, 0, 255],
        [255, 0, 0],
      ]);
    } else {
      // Once the same picture has decoded here, the avatar's has too: the initials still stand.
      await page.evaluate(async (src) => {
        const image = new Image();
        image.src = src;
        await image.decode();
        await new Promise((done) => requestAnimationFrame(done));
      }, skinData);
      expect(await avatar.innerText()).toBe("AL");
    }

    await card.getByRole("button", { name: "Изменить профиль" }).click();
    const editor = page.getByRole("dialog", { name: "Изменение профиля" });
    const name = editor.getByPlaceholder("Игровой ник");
    await name.fill("ab");
    await editor.getByRole("button", { name: "Сохранить изменения" }).click();
    await editor.getByText("Ник должен содержать от 3 до 20 символов").waitFor();
    await name.fill("  Ёжик_2  ");
    await editor.getByText("10/20").waitFor();
    await editor.getByRole("button", { name: "Шалфей" }).click();
    await editor.getByRole("textbox", { name: "О себе" }).fill("Строю мосты");
    await editor.getByRole("button", { name: "Сохранить изменения" }).click();
    await card.getByRole("heading", { name: "Ёжик_2" }).waitFor();
    await card.getByText("Строю мосты").waitFor();
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--profile-accent") === "#719b87");
    const stored = await page.evaluate(() => [localStorage.getItem("brantover.profile-settings"), localStorage.getItem("brantover.profile-look.v1:5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11")]);
    expect(JSON.parse(stored[0]!)).toEqual({ alice: { displayName: "Ёжик_2", telegram: "", city: "Не выбран" } });
    expect(JSON.parse(stored[1]!)).toEqual({ colour: "#719b87", bio: "Строю мосты", interests: "", minimal: false });
    if (drawn) await screenshot(page, "profile-card");
  });
});
