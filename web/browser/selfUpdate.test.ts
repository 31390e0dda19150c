import { beforeEach, describe, expect, it } from "vitest";
import { insideLauncherPage, openBrowser, screenshot, startPageServer } from "./harness";

const BUILD = { version: "0.1.17", buildId: "macos-arm64-test-0000000-20260101", api: "https://api.brantover.net/", gameTls: "enabled" };
const update = (automatic: boolean) => ({ available: true, version: "0.1.18", mandatory: true, automatic, message: "Доступна новая версия Launcher" });
const SELF_UPDATE = ["launcher_build_info", "launcher_update_ready", "launcher_update_check", "launcher_update_download", "launcher_update_install"];

describe("the self-update widget inside the launcher", () => {
  const suite = insideLauncherPage();

  beforeEach(async () => {
    suite.native
      .on("launcher_build_info", () => BUILD)
      .on("launcher_update_download", () => "Обновление проверено. Закройте Minecraft и установите Launcher.");
    // What the widget reports to the root view.
    await suite.browsing.page.addInitScript(() => {
      const seen: boolean[] = [];
      (window as unknown as { __required: boolean[] }).__required = seen;
      window.addEventListener("launcher-update-required", (e) => seen.push((e as CustomEvent<boolean>).detail));
    });
  });

  const selfUpdateCalls = () => suite.native.names().filter((n) => SELF_UPDATE.includes(n));

  it("downloads once, waits while the game runs with a retry every 2 s, and installs once it has stopped", async () => {
    const { browsing: { page }, native, server } = suite;
    suite.state = "RUNNING";
    native.on("launcher_update_check", () => update(true));
    await page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T12:00:01Z"));
    await page.goto(server.origin + "/");
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByText("Закройте Minecraft — Launcher обновится автоматически.").waitFor();
    expect(selfUpdateCalls()).toEqual(SELF_UPDATE.slice(0, 4));
    const primary = widget.getByRole("button", { name: "Ожидаем выхода из игры" });
    expect(await primary.isDisabled()).toBe(true);
    await widget.getByRole("button", { name: /Launcher 0\.1\.17/, expanded: true }).waitFor();
    await widget.getByText("Сборка macos-arm64-test-0000000-20260101").waitFor();
    await widget.getByRole("button", { name: "Ожидаем закрытия Minecraft" }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { __required: boolean[] }).__required)).toEqual([true]);
    await screenshot(page, "self-update-waiting");

    // Each 2 s the game status is asked again; nothing is downloaded twice or installed.
    for (let round = 0; round < 2; round++) {
      const asked = native.count("game_status");
      await page.clock.runFor(2_000);
      await native.until(() => native.count("game_status") > asked, "the 2 s retry");
      expect(native.count("launcher_update_download")).toBe(1);
      expect(native.count("launcher_update_install")).toBe(0);
    }

    suite.state = "STOPPED";
    await page.clock.runFor(2_000);
    await native.until(() => native.count("launcher_update_install") === 1, "the install");
    await widget.getByText("Устанавливаем Launcher. Он автоматически откроется снова…").waitFor();
    await page.clock.runFor(6_000);
    await page.evaluate(() => 0);
    expect(selfUpdateCalls()).toEqual(SELF_UPDATE);
    const names = native.names();
    expect(names.lastIndexOf("game_status")).toBeGreaterThan(names.indexOf("launcher_update_download"));
  });

  it("leaves an update that is not automatic to the player's button", async () => {
    const { browsing: { page }, native, server } = suite;
    native.on("launcher_update_check", () => update(false));
    await page.goto(server.origin + "/");
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByText("Доступна новая версия Launcher").waitFor();
    await widget.getByText("Доступно обновление").waitFor();
    expect(selfUpdateCalls()).toEqual(SELF_UPDATE.slice(0, 3));
    await widget.getByRole("button", { name: "Обновить лаунчер" }).click();
    await native.until(() => native.count("launcher_update_install") === 1, "the install after the button");
    expect(selfUpdateCalls()).toEqual(SELF_UPDATE);
  });

  it("shows a failed confirmation, checks nothing, and collapses on request", async () => {
    const { browsing: { page }, native, server } = suite;
    native.on("launcher_update_ready", () => {
      throw "Не удалось прочитать receipt";
    });
    await page.goto(server.origin + "/");
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByRole("alert").getByText("Не удалось подтвердить обновление; рабочая версия сохранена").waitFor();
    await widget.getByText("Нет связи").waitFor();
    expect(selfUpdateCalls()).toEqual(SELF_UPDATE.slice(0, 2));

    // "Проверить Launcher" checks by hand; "Скрыть" folds the block away.
    native.on("launcher_update_check", () => ({ available: false, version: "", mandatory: false, automatic: true, message: "Launcher обновлён" }));
    await widget.getByRole("button", { name: "Проверить Launcher" }).click();
    await widget.getByText("Launcher обновлён").waitFor();
    await widget.getByText("О приложении").waitFor();
    await widget.getByRole("button", { name: "Скрыть" }).click();
    await widget.getByRole("button", { name: /Launcher 0\.1\.17/, expanded: false }).waitFor();
    expect(await widget.getByText("Сборка ").count()).toBe(0);
  });
});

describe("the self-update widget in a plain browser", () => {
  it("is not there", async () => {
    const server = await startPageServer(false);
    const browsing = await openBrowser();
    try {
      const { page } = browsing;
      await page.route("**/*", (route) => (route.request().url().startsWith(server.origin + "/") ? route.continue() : route.abort()));
      await page.goto(server.origin + "/");
      await page.locator("button.launch-primary").waitFor();
      await page.getByText("Новости временно недоступны. Игра и вход продолжают работать.").waitFor();
      expect(await page.locator(".self-update").count()).toBe(0);
    } finally {
      await browsing.close();
      server.stop();
    }
  });
});
