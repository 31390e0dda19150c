import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emptyProgress, insideLauncherPage, screenshot, submitRegistration, type Json } from "./harness";

const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const SETTINGS = { memoryGb: 4, width: 1280, height: 720, hideAfterLaunch: false, autoStart: true, diagnosticsEnabled: true };
const UNEXPECTED = "Launcher вернул неожиданный ответ. Повторите попытку позже.";

// A command answer that the test gives when it chooses.
function later() {
  let give: (value: Json) => void = () => undefined;
  const answer = new Promise<Json>((resolve) => (give = resolve));
  return { answer, give };
}

// The frame is there (title bar with its window buttons, launch bar) and no raw exception shows.
async function expectFrame(page: Page) {
  await page.getByRole("button", { name: "Закрыть", exact: true }).first().waitFor();
  expect(await page.locator(".titlebar").isVisible()).toBe(true);
  const text = await page.locator("body").innerText();
  expect(text).not.toMatch(/Error|\[object Object\]|unexpected/);
}

describe("the page keeps its frame and its own texts", () => {
  const suite = insideLauncherPage();
  const bar = (page: Page) => page.locator("footer.launchbar");
  const signedIn = () => suite.native.on("device_request", () => ({ status: 200, body: ACCOUNT }));

  it("the settings panel opens usable again after it was closed during a save", async () => {
    const { browsing: { page }, native, server } = suite;
    const saving = later();
    const discord = later();
    native
      .on("launcher_memory", () => ({ totalGb: 16, maxGb: 12, recommendedGb: 6 }))
      .on("launcher_settings", () => SETTINGS)
      .on("discord_presence_enabled", () => true)
      .on("save_launcher_settings", () => saving.answer)
      .on("save_discord_presence", () => discord.answer);
    await page.goto(server.origin + "/");
    const openPanel = async () => {
      await page.getByRole("button", { name: "Настройки", exact: true }).click();
      const panel = page.getByRole("dialog", { name: "Настройки Launcher" });
      await panel.getByText("Установлено 16 ГБ · доступно для игры до 12 ГБ").waitFor();
      await panel.getByRole("switch", { name: "Активность в Discord", checked: true, disabled: false }).waitFor();
      return panel;
    };
    let panel = await openPanel();
    await panel.getByRole("slider", { name: "Память для игры" }).fill("6");
    await panel.getByRole("button", { name: "Сохранить настройки" }).click();
    await panel.getByRole("button", { name: "Сохранение…" }).waitFor();
    await panel.getByRole("switch", { name: "Активность в Discord" }).click();
    await native.until(() => native.count("save_discord_presence") === 1, "the Discord save");
    await panel.getByRole("button", { name: "Закрыть настройки" }).first().click();

    panel = await openPanel();
    const slider = panel.getByRole("slider", { name: "Память для игры" });
    expect(await slider.isEnabled()).toBe(true);
    expect(await slider.inputValue()).toBe("4");
    expect(await panel.getByRole("switch", { name: "Активность в Discord" }).isEnabled()).toBe(true);
    await panel.getByText("Настройки хранятся на этом устройстве.").waitFor();

    // The answers of the first opening arrive now and change nothing here.
    const saved = await native.answered(page, "save_launcher_settings");
    const published = await native.answered(page, "save_discord_presence");
    saving.give(null);
    discord.give(null);
    await native.untilAnswered(page, "save_launcher_settings", saved + 1);
    await native.untilAnswered(page, "save_discord_presence", published + 1);
    await panel.getByText("Настройки хранятся на этом устройстве.").waitFor();
    expect(await panel.getByText("Сохранено. Применится при следующем запуске игры.").count()).toBe(0);
    await slider.fill("8");
    await panel.getByRole("button", { name: "Сохранить настройки" }).click();
    await panel.getByText("Сохранено. Применится при следующем запуске игры.").waitFor();
    expect(native.calls.filter((c) => c.name === "save_launcher_settings").map((c) => c.args)).toEqual([
      { settings: { ...SETTINGS, memoryGb: 6 } },
      { settings: { ...SETTINGS, memoryGb: 8 } },
    ]);
  });

  it.each<[string, Record<string, Json>]>([
    ["an object as version", { phase: "READY", version: { major: 1, minor: 21 } }],
    ["a number as version", { phase: "READY", version: 121 }],
    ["an object as message", { phase: "CHECKING", message: { text: "x" } }],
  ])("a progress record with %s is not shown, polled or prepared", async (_what, fields) => {
    const { browsing: { page }, native, server } = suite;
    signedIn();
    native.on("update_status", () => ({ ...(emptyProgress as Record<string, Json>), ...fields }));
    native.on("game_prepare", () => ({ ...(emptyProgress as Record<string, Json>), ...fields }));
    await page.goto(server.origin + "/");
    await page.getByText("С возвращением, alice").waitFor();
    await native.until(() => native.count("update_status") >= 1, "a poll");
    await bar(page).getByText("Сборка ещё не проверена").waitFor();
    await bar(page).getByRole("button", { name: "Подробности" }).click();
    await page.getByRole("dialog").getByText("Сборка ещё не проверена").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Скрыть", exact: true }).click();
    await bar(page).getByRole("button", { name: "Играть" }).waitFor();

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("launcher-update-required", { detail: true })));
    await bar(page).getByRole("button", { name: "Проверить сборку" }).click();
    await bar(page).getByText("Проверка не завершена").waitFor();
    expect(await bar(page).locator(".launch-hint").innerText()).toBe(UNEXPECTED);
    await expectFrame(page);
  });

  it("a phase named after a property of every object reads as an unknown phase", async () => {
    const { browsing: { page }, native, server } = suite;
    signedIn();
    suite.state = "STARTING";
    native.on("update_status", () => ({ ...(emptyProgress as Record<string, Json>), phase: "__proto__" }));
    await page.goto(server.origin + "/");
    await bar(page).locator(".launch-line").getByText("Проверить сборку", { exact: true }).waitFor();
    await bar(page).getByRole("button", { name: "Подробности" }).click();
    await page.getByRole("dialog").getByText("Подготовка Minecraft").waitFor();
    await screenshot(page, "fault-proto-phase");
    await expectFrame(page);
  });

  it("a wrong-shaped answer to the start shows the page's own text, not the exception", async () => {
    const { browsing: { page }, native, server } = suite;
    signedIn();
    native.on("game_start", () => ({ state: "LAUNCHED", pid: "x" }));
    await page.goto(server.origin + "/");
    await page.getByText("С возвращением, alice").waitFor();
    await bar(page).getByRole("button", { name: "Играть" }).click();
    await bar(page).getByText("Запуск не завершён").waitFor();
    expect(await bar(page).locator(".launch-hint").innerText()).toBe(UNEXPECTED);
    await bar(page).getByRole("button", { name: "Подробности" }).click();
    await page.getByRole("dialog").getByRole("alert").getByText(UNEXPECTED).waitFor();
    await expectFrame(page);
  });

  it("the copied-code flag does not outlive its dialog", async () => {
    const { browsing: { page, context }, native, server } = suite;
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    let code = 0;
    native.on("account_request", (args): Json => {
      const request = (args as { request: { operation: string } }).request;
      if (request.operation === "status") return { status: 200, body: { state: "PENDING", expiresAt: "2099-01-01T00:00:00Z" } };
      code += 1;
      return {
        status: 201,
        body: {
          registrationId: "0f8fad5b-d9cb-469f-a165-70867728950e",
          pollingToken: "T".repeat(40),
          telegramDeepLink: `https://t.me/brantover_bot?start=${"r".repeat(40)}`,
          expiresAt: "2099-01-01T00:00:00Z",
          verificationCode: code === 1 ? "ABCDE-23456" : "FGHJK-78923",
        },
      };
    });
    await page.goto(server.origin + "/");
    const register = async (expected: string) => {
      await page.getByRole("button", { name: "Создать аккаунт →" }).click();
      const dialog = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
      await submitRegistration(dialog);
      await dialog.getByText(expected, { exact: true }).waitFor();
      return dialog;
    };
    let dialog = await register("ABCDE-23456");
    await dialog.getByRole("button", { name: "Скопировать код" }).click();
    await dialog.getByRole("button", { name: "Код скопирован" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("ABCDE-23456");
    await dialog.getByRole("button", { name: "Закрыть", exact: true }).click();

    dialog = await register("FGHJK-78923");
    await dialog.getByRole("button", { name: "Скопировать код" }).waitFor();
    expect(await dialog.getByRole("button", { name: "Код скопирован" }).count()).toBe(0);
  });
});
