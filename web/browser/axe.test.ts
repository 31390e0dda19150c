import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { insideLauncherPage, submitRegistration, type Json } from "./harness";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const SERVER = { state: "online", label: "Онлайн", playersOnline: 3, playersMax: 20, ping: 41, message: "Альфа тестирование" };
const SETTINGS = { memoryGb: 4, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const DEEP_LINK = `https://t.me/brantover_bot?start=d_${"a".repeat(43)}`;
const post = (n: number, releaseVersion: string | null) => ({
  id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
  title: `Пост номер ${n}`,
  body: `Текст поста ${n}`,
  publishedAt: "2026-05-01T10:00:00Z",
  hasPhoto: n === 2,
  releaseVersion,
});

// The critical and serious findings of axe over the whole document, one line each.
async function violations(page: Page, screen: string): Promise<string[]> {
  // A dialog still fading in would be measured half transparent: let every transition end.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: Document, o: object) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return found.map((line) => `${screen}: ${line}`);
}

describe("every screen and dialog passes axe", () => {
  const suite = insideLauncherPage();

  const prepare = (signedIn: boolean) => {
    const { native } = suite;
    native
      .on("launcher_news", () => [post(1, "1.2.3"), post(2, null), post(3, null)])
      .on("server_status", () => SERVER)
      .on("window.is_maximized", () => false)
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS)
      .on("discord_presence_enabled", () => true)
      .on("launcher_build_info", () => ({ version: "0.1.17", buildId: "linux-test" }))
      .on("launcher_update_check", () => ({ available: false, version: "0.1.17", mandatory: false, automatic: true, message: "Актуальная версия" }))
      .on("launcher_profile", () => ({
        profile: { username: "alice", registeredAt: "2026-01-01T00:00:00Z", city: "Нижний", role: "ENGINEER", cityState: "CURRENT", playTicks: 90_000 },
      }))
      .on("account_request", (): Json => ({
        status: 201,
        body: {
          registrationId: "0f8fad5b-d9cb-469f-a165-70867728950e",
          pollingToken: "T".repeat(40),
          telegramDeepLink: `https://t.me/brantover_bot?start=${"r".repeat(40)}`,
          expiresAt: "2099-01-01T00:00:00Z",
          verificationCode: "ABCDE-23456",
        },
      }))
      .on("device_request", (args): Json => {
        const operation = (args as { operation: string }).operation;
        if (operation === "restore") return { status: 200, body: signedIn ? ACCOUNT : null };
        if (operation === "begin") return { status: 201, body: { telegramDeepLink: DEEP_LINK, expiresAt: "2099-01-01T00:00:00Z" } };
        if (operation === "poll") return { status: 200, body: { state: "PENDING" } };
        return { status: 200, body: null };
      });
  };

  it("signed out: the home page, the sign-in and the registration dialogs", async () => {
    const { browsing: { page }, server } = suite;
    prepare(false);
    await page.goto(server.origin + "/");
    await page.getByText("Первый визит").waitFor();
    await page.getByText("Пост номер 1").first().waitFor();
    const found = await violations(page, "home, signed out");

    await page.getByRole("button", { name: "Создать аккаунт →" }).click();
    const registration = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
    found.push(...(await violations(page, "registration form")));
    await submitRegistration(registration);
    await registration.getByText("ABCDE-23456", { exact: true }).waitFor();
    found.push(...(await violations(page, "registration pending")));
    await registration.getByRole("button", { name: "Войти", exact: true }).click();

    const signIn = page.getByRole("dialog", { name: "Вход в BRANTOVER" });
    await signIn.getByPlaceholder("Имя пользователя").waitFor();
    found.push(...(await violations(page, "sign-in form")));
    await signIn.getByPlaceholder("Имя пользователя").fill("alice");
    await signIn.getByPlaceholder("••••••••").fill("correct horse battery");
    await signIn.getByRole("button", { name: "Войти в аккаунт" }).click();
    await signIn.getByText("Подтвердите устройство", { exact: true }).waitFor();
    found.push(...(await violations(page, "sign-in device")));
    await signIn.getByRole("button", { name: "Закрыть", exact: true }).click();

    await page.getByRole("button", { name: "Профиль", exact: true }).click();
    await page.getByText("Здесь будет твой персонаж").waitFor();
    found.push(...(await violations(page, "profile, signed out")));
    expect(found).toEqual([]);
  });

  it("signed in: every page, the drawer, the settings, the editor and the changelog", async () => {
    const { browsing: { page }, server } = suite;
    prepare(true);
    await page.goto(server.origin + "/");
    await page.getByText("С возвращением, alice").waitFor();
    await page.getByText("Пост номер 1").first().waitFor();
    const found = await violations(page, "home");

    const nav = page.getByRole("navigation", { name: "Основная навигация" });
    await nav.getByRole("button", { name: "Новости" }).click();
    await page.getByRole("heading", { name: "Новости и обновления" }).waitFor();
    found.push(...(await violations(page, "news")));
    await page.getByRole("button", { name: "Changelog" }).click();
    found.push(...(await violations(page, "news, changelog filter")));
    await page.locator("main").getByText("Пост номер 1").click();
    await page.getByRole("button", { name: "Назад к новостям" }).waitFor();
    found.push(...(await violations(page, "news article")));

    await nav.getByRole("button", { name: "Профиль" }).click();
    await page.getByText("Игровой ник: alice").waitFor();
    found.push(...(await violations(page, "profile")));
    await page.getByRole("button", { name: "Изменить профиль" }).click();
    await page.getByRole("dialog", { name: "Изменение профиля" }).getByText("Изменить профиль").first().waitFor();
    found.push(...(await violations(page, "profile editor")));
    await page.keyboard.press("Escape");

    await nav.getByRole("button", { name: "О сервере" }).click();
    await page.getByText("Команда сервера").waitFor();
    found.push(...(await violations(page, "about")));

    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    await page.getByRole("dialog", { name: "Настройки Launcher" }).getByText("Установлено 16 ГБ · доступно для игры до 12 ГБ").waitFor();
    found.push(...(await violations(page, "settings")));
    await page.keyboard.press("Escape");

    await page.locator("footer.launchbar").getByRole("button", { name: "Подробности" }).click();
    await page.getByText("ПОДГОТОВКА ИГРЫ").waitFor();
    found.push(...(await violations(page, "progress drawer")));
    await page.keyboard.press("Escape");

    await nav.getByRole("button", { name: "Главная" }).click();
    await page.locator("main").getByText("Пост номер 2").click();
    await page.getByRole("button", { name: "Понятно, закрыть" }).waitFor();
    found.push(...(await violations(page, "changelog dialog")));
    expect(found).toEqual([]);
  });
});
