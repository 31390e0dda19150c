import jsQR from "jsqr";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { emptyProgress, FakeNative, gameStatus, openBrowser, screenshot, startPageServer, submitRegistration, type Browsing, type Json, type PageServer } from "./harness";

const NOW = new Date("2026-06-01T12:00:00Z");
const DEEP_LINK = `https://t.me/brantover_bot?start=d_${"Q".repeat(43)}`;

type Answer = { status: number; body: unknown };

describe("device sign-in and registration inside the launcher", () => {
  let server: PageServer;
  let browsing: Browsing;
  let native: FakeNative;
  let pollAnswer: Answer;

  beforeAll(async () => {
    server = await startPageServer();
  });
  afterAll(() => server.stop());

  beforeEach(async () => {
    browsing = await openBrowser();
    pollAnswer = { status: 200, body: { state: "PENDING" } };
    native = new FakeNative()
      .on("game_status", () => gameStatus("STOPPED"))
      .on("update_status", () => emptyProgress)
      .on("launcher_news", () => [])
      .on("device_request", (args): Json => {
        const operation = (args as { operation: string }).operation;
        if (operation === "begin")
          return { status: 201, body: { telegramDeepLink: DEEP_LINK, expiresAt: new Date(NOW.getTime() + 247_000).toISOString() } };
        if (operation === "poll") return pollAnswer as never;
        if (operation === "cancel") return { status: 200, body: { cancelled: true } };
        return { status: 200, body: null };
      });
    await native.install(browsing.page);
    await browsing.page.clock.install({ time: new Date(NOW.getTime() - 1_000) });
    await browsing.page.clock.pauseAt(NOW);
    await browsing.page.goto(server.origin + "/");
    await native.until(() => native.count("device_request") === 1, "the restore");
  });
  afterEach(async () => {
    await browsing.close();
  });

  const deviceOps = () => native.calls.filter((c) => c.name === "device_request").map((c) => (c.args as { operation: string }).operation);

  it("begins with the login trimmed, shows the QR and the countdown, polls every 3 s and cancels once on close", async () => {
    const { page } = browsing;
    await page.locator("button.launch-primary", { hasText: "Войти" }).click();
    const dialog = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
    await dialog.getByPlaceholder("Имя пользователя").fill("  alice  ");
    await dialog.getByPlaceholder("••••••••").fill(" correct horse ");
    await dialog.getByRole("button", { name: "Войти в аккаунт" }).click();
    await dialog.getByText("Подтвердите устройство", { exact: true }).waitFor();
    expect(native.calls.find((c) => (c.args as { operation?: string }).operation === "begin")!.args).toEqual({
      operation: "begin",
      username: "alice",
      password: " correct horse ",
    });
    await dialog.getByText("Код действует ещё 4:07").waitFor();

    const qr = dialog.getByRole("img", { name: "QR-код подтверждения устройства" }).locator("canvas");
    const pixels = await qr.evaluate((canvas: HTMLCanvasElement) => {
      const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height);
      return { width: data.width, height: data.height, data: Array.from(data.data) };
    });
    expect(jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height)?.data).toBe(DEEP_LINK);
    expect(await qr.evaluate((c: HTMLCanvasElement) => c.style.width)).toBe("176px");
    await screenshot(page, "sign-in-device");

    // A poll at once, then 3 s after each answer.
    await native.until(() => deviceOps().filter((o) => o === "poll").length === 1, "the first poll");
    await page.clock.runFor(2_999);
    await page.evaluate(() => 0);
    expect(deviceOps().filter((o) => o === "poll")).toHaveLength(1);
    await page.clock.runFor(1);
    await native.until(() => deviceOps().filter((o) => o === "poll").length === 2, "the 3 s poll");
    await dialog.getByText("Код действует ещё 4:04").waitFor();

    await dialog.getByRole("button", { name: "Закрыть", exact: true }).click();
    await native.until(() => deviceOps().includes("cancel"), "the cancel");
    await page.clock.runFor(10_000);
    await page.evaluate(() => 0);
    expect(deviceOps().filter((o) => o === "cancel")).toHaveLength(1);
    expect(deviceOps().filter((o) => o === "poll")).toHaveLength(2);
  });

  it("shows a revoked device and offers a new request", async () => {
    const { page } = browsing;
    pollAnswer = { status: 200, body: { state: "REVOKED" } };
    await page.locator("button.launch-primary").click();
    const dialog = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
    await dialog.getByPlaceholder("Имя пользователя").fill("alice");
    await dialog.getByPlaceholder("••••••••").fill("password-password");
    await dialog.getByRole("button", { name: "Войти в аккаунт" }).click();
    await dialog.getByText("Доверие устройству отозвано или истекло. Войдите заново и подтвердите устройство.").waitFor();
    await dialog.getByText("Нужен новый запрос устройства").waitFor();
    await dialog.getByRole("button", { name: "Получить новый QR" }).click();
    await dialog.getByRole("button", { name: "Войти в аккаунт" }).waitFor();
    await native.until(() => deviceOps().includes("cancel"), "the cancel of the dropped device");
    await page.clock.runFor(10_000);
    await page.evaluate(() => 0);
    expect(deviceOps().filter((o) => o === "poll")).toHaveLength(1);
  });

  it("signs in when the device is confirmed", async () => {
    const { page } = browsing;
    pollAnswer = { status: 200, body: { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" } };
    await page.locator("button.launch-primary").click();
    const dialog = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
    await dialog.getByPlaceholder("Имя пользователя").fill("alice");
    await dialog.getByPlaceholder("••••••••").fill("password-password");
    await dialog.getByRole("button", { name: "Войти в аккаунт" }).click();
    await page.getByText("С возвращением, alice").waitFor();
    expect(await page.locator(".modal-layer.is-open").count()).toBe(0);
    await page.clock.runFor(10_000);
    await page.evaluate(() => 0);
    expect(deviceOps().filter((o) => o === "cancel")).toHaveLength(0);
  });

  it("refuses an 11-character password before any request", async () => {
    const { page } = browsing;
    await page.getByRole("button", { name: "Создать аккаунт →" }).click();
    const dialog = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
    await submitRegistration(dialog, "a".repeat(11));
    await dialog.getByText("Пароль: минимум 12 символов и не более 72 байт UTF-8.").waitFor();
    expect(native.count("account_request")).toBe(0);
    await screenshot(page, "registration-form");
  });
});
