import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emptyProgress, gameStatus, insideLauncherPage, screenshot, type Json } from "./harness";

const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const BUILD = { version: "0.1.17", buildId: "linux-x86_64-test-0000000-20260101", api: "https://api.brantover.net/", gameTls: "enabled" };
const MANDATORY = { available: true, version: "0.1.18", mandatory: true, automatic: false, message: "Доступна новая версия Launcher" };
const CURRENT = { available: false, version: "0.1.17", mandatory: false, automatic: true, message: "Установлена актуальная версия" };
const LONG_FAILURE =
  "Не удалось запустить Java: процесс завершился с кодом 1 до появления окна игры. Подробности в журнале запуска latest.log.";

interface BarState {
  name: string;
  line: string; // the status line the state shows
  signedIn?: boolean;
  required?: boolean;
  game: string;
  message?: string;
  progress?: Record<string, Json>;
}

const STATES: BarState[] = [
  { name: "signed out", line: "Первый вход", signedIn: false, game: "STOPPED" },
  { name: "never checked", line: "Сборка ещё не проверена", game: "STOPPED" },
  { name: "ready", line: "Сборка готова", game: "STOPPED", progress: { phase: "READY", version: "1.21.1-brantover.42+build.20260601" } },
  { name: "failed launch", line: "Запуск не завершён", game: "FAILED", message: LONG_FAILURE },
  { name: "running", line: "Minecraft запущен", game: "RUNNING" },
  { name: "downloading", line: "Загрузка", game: "STARTING", progress: { phase: "DOWNLOADING", downloadedBytes: 734_003_200, totalBytes: 2_147_483_648 } },
  { name: "checking", line: "Проверка обновлений", game: "STARTING", progress: { phase: "CHECKING", checkedFiles: 12_345, totalFiles: 48_210 } },
  { name: "update required", line: "Требуется обновление лаунчера", required: true, game: "STOPPED" },
  { name: "update required, checking", line: "Проверка обновлений", required: true, game: "STARTING", progress: { phase: "CHECKING", checkedFiles: 5, totalFiles: 48_210 } },
  { name: "update required, check failed", line: "Проверка не завершена", required: true, game: "STOPPED", progress: { phase: "FAILED", message: LONG_FAILURE } },
];

// Every element of the bar inside the bar's box, and the status line on one line, whole.
async function overflows(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const bar = document.querySelector("footer.launchbar")!;
    const box = bar.getBoundingClientRect();
    const found: string[] = [];
    for (const el of Array.from(bar.querySelectorAll<HTMLElement>("*"))) {
      if (el.closest(".self-update-panel")) continue; // the widget's details open above the bar
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const name = `${el.tagName.toLowerCase()}.${el.className || "-"} "${(el.textContent ?? "").trim().slice(0, 40)}"`;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)
        found.push(`${name} leaves the bar`);
    }
    // The status line may take two lines, a button one; the text of neither may be cut off.
    for (const el of Array.from(bar.querySelectorAll<HTMLElement>(".launch-line, button"))) {
      if (el.closest(".self-update-panel")) continue;
      const box = el.getBoundingClientRect();
      const range = document.createRange();
      const tops = new Set<number>();
      for (const node of Array.from(el.querySelectorAll<HTMLElement>("*")).concat(el)) {
        for (const text of Array.from(node.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim())) {
          const parent = text.parentElement!;
          if (getComputedStyle(parent).position === "absolute" || parent.closest(".self-update-summary-text"))
            continue; // a name kept for assistive technology, or a summary that may shorten
          range.selectNodeContents(text);
          for (const r of Array.from(range.getClientRects())) {
            tops.add(Math.round(r.top));
            // Glyphs may reach past a tight line box; a line is cut off when its middle is outside.
            if (r.right > box.right + 0.5 || (r.top + r.bottom) / 2 > box.bottom || r.left < box.left - 0.5) found.push(`"${el.textContent}" is cut off`);
          }
        }
      }
      if (tops.size > (el.matches("button") ? 1 : 2)) found.push(`"${el.textContent}" takes ${tops.size} lines`);
    }
    return found;
  });
}

describe("the launch bar fits the window", () => {
  const suite = insideLauncherPage();

  it.each([
    [1280, 800],
    [980, 700],
  ])("every state of the bar fits at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    await page.setViewportSize({ width, height });
    let current = STATES[0];
    native
      .on("game_status", () => gameStatus(current.game, current.message ?? "Готово к запуску"))
      .on("update_status", () => ({ ...(emptyProgress as Record<string, Json>), ...current.progress }))
      .on("device_request", () => ({ status: 200, body: current.signedIn === false ? null : ACCOUNT }))
      .on("launcher_build_info", () => BUILD)
      .on("launcher_update_check", () => (current.required ? MANDATORY : CURRENT));
    const found: string[] = [];
    for (const state of STATES) {
      current = state;
      await page.goto(server.origin + "/");
      const bar = page.locator("footer.launchbar");
      await page.getByRole("region", { name: "Обновление Launcher" }).waitFor();
      if (state.signedIn !== false) await page.getByText("С возвращением, alice").waitFor();
      await bar.locator(".launch-line").getByText(state.line, { exact: true }).waitFor();
      const hide = bar.getByRole("button", { name: "Скрыть" });
      if (await hide.isVisible()) await hide.click();
      await screenshot(page, `launch-fit-${width}-${state.name.replaceAll(/[ ,]+/g, "-")}`);
      for (const fault of await overflows(page)) found.push(`${state.name}: ${fault}`);
    }
    expect(found).toEqual([]);
  });
});
