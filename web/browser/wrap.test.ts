// Long words and long texts stay inside their boxes: a 150-character link or an unbroken
// title in the news (home cards, list, article, changelog dialog), a long server message,
// long rejection texts (self-update panel, progress drawer), a long one-word player name
// in the sidebar's account chip; and a tall self-update panel leaves the navigation usable.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emptyProgress, insideLauncherPage, screenshot, type Json } from "./harness";

const SIZES: [number, number][] = [
  [1280, 800],
  [980, 700],
];
const WORD = "https://t.me/brantover_bot/" + "x".repeat(123); // 150 characters, no break
const TITLE = "Ж".repeat(120); // the longest title a post may have, in one word
const BUILD = { version: "0.1.17", buildId: "linux-x86_64-test-0000000-20260101", api: "https://api.brantover.net/", gameTls: "enabled" };
const post = (n: number, fields: Record<string, Json>): Json => ({
  id: `6f1c2a3b-4d5e-4f60-8a7b-${String(n).padStart(12, "0")}`,
  title: `Пост номер ${n}`,
  body: "Короткий текст.",
  publishedAt: "2026-05-0" + n + "T12:00:00Z",
  hasPhoto: false,
  releaseVersion: null,
  ...fields,
});
const FEED: Json = [
  post(1, { title: TITLE, body: `Подробности: ${WORD} и ещё немного текста после ссылки.`, releaseVersion: "1.2.3" }),
  post(2, { body: WORD }),
  post(3, { title: TITLE }),
];

// Elements at or under `selector` whose content is wider than their box.
async function overflowing(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((sel) => {
    const roots = Array.from(document.querySelectorAll<HTMLElement>(sel));
    if (roots.length === 0) return [`nothing matches ${sel}`];
    const found: string[] = [];
    for (const root of roots)
      for (const el of [root, ...Array.from(root.querySelectorAll<HTMLElement>("*"))]) {
        if (el.clientWidth === 0 || el.scrollWidth <= el.clientWidth + 1) continue;
        found.push(`${el.tagName.toLowerCase()}.${el.className || "-"}: ${el.scrollWidth} > ${el.clientWidth}`);
      }
    return found;
  }, selector);
}

// Words of at most 30 characters (every word of our own texts) that are broken across
// lines under `selector`: each such word fits a line of its own and must keep it.
async function brokenWords(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((sel) => {
    const found: string[] = [];
    for (const root of Array.from(document.querySelectorAll<HTMLElement>(sel))) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        for (const match of text.matchAll(/\S+/g)) {
          if (match[0].length > 30) continue;
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const lines = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) found.push(`${node.parentElement?.className || node.parentElement?.tagName}: "${match[0]}" on ${lines.size} lines`);
        }
      }
    }
    return found;
  }, selector);
}

const LONG_VERSION = "0.1.18-" + "rc.".repeat(20).slice(0, 60); // 67 characters, one word
const MANUAL = { available: true, version: "0.1.18", mandatory: true, automatic: false, message: "Доступна обязательная версия Launcher. Установите её, чтобы продолжить игру." };

describe("short labels keep their words whole", () => {
  const suite = insideLauncherPage();

  it.each(SIZES)("the self-update panel with a mandatory update to install by hand, and the drawer with a long version, at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    native
      .on("launcher_build_info", () => BUILD)
      .on("launcher_update_check", () => MANUAL)
      .on("update_status", () => ({ ...(emptyProgress as Record<string, Json>), phase: "DOWNLOADING", version: LONG_VERSION, totalFiles: 10, checkedFiles: 4 }));
    await page.setViewportSize({ width, height });
    await page.goto(server.origin + "/");
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByText(MANUAL.message).waitFor();
    await screenshot(page, `words-self-update-${width}`);
    const found = (await brokenWords(page, ".self-update")).map((f) => `self-update: ${f}`);
    await widget.getByRole("button", { name: "Скрыть" }).click();

    await page.getByRole("button", { name: "Подробности" }).click();
    const drawer = page.getByRole("dialog", { name: "Подготовка игры" });
    await drawer.getByText(LONG_VERSION).waitFor();
    await screenshot(page, `words-drawer-${width}`);
    found.push(...(await brokenWords(page, '.modal-layer.is-open [role="dialog"]')).map((f) => `drawer: ${f}`));
    found.push(...(await overflowing(page, '.modal-layer.is-open [role="dialog"]')).map((f) => `drawer: ${f}`));
    expect(found).toEqual([]);
  });

  it.each(SIZES)("a 67-character build version leaves the summary and the details button in view and clickable at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    native
      .on("device_request", () => ({ status: 200, body: { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" } }))
      .on("launcher_build_info", () => ({ ...BUILD, version: LONG_VERSION }))
      .on("launcher_update_check", () => MANUAL);
    await page.setViewportSize({ width, height });
    await page.goto(server.origin + "/");
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByText(MANUAL.message).waitFor();
    await widget.getByRole("button", { name: "Скрыть" }).click();
    await screenshot(page, `long-version-bar-${width}`);
    const found = await page.evaluate(() => {
      const out: string[] = [];
      for (const sel of [".self-update-summary", ".self-update-primary", ".launch-details", ".launch-check", ".launch-primary"]) {
        const el = document.querySelector<HTMLElement>(sel);
        if (!el) continue;
        const r = el.getBoundingClientRect();
        if (r.left < 0 || r.right > innerWidth || r.width < 16) out.push(`${sel} at ${Math.round(r.left)}..${Math.round(r.right)} of ${innerWidth}`);
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !el.contains(hit)) out.push(`${sel} is covered by ${hit?.className}`);
      }
      return out;
    });
    expect(found).toEqual([]);
    await page.getByRole("button", { name: "Подробности" }).click();
    await page.getByRole("dialog", { name: "Подготовка игры" }).waitFor();
  });
});

describe("long words and texts stay in their boxes", () => {
  const suite = insideLauncherPage();

  it.each(SIZES)("a 150-character word and an unbroken title wrap in the home cards, the list, the article and the changelog dialog at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    native.on("launcher_news", () => FEED);
    await page.setViewportSize({ width, height });
    await page.goto(server.origin + "/");
    await page.locator(".news-card").first().waitFor();
    const found = (await overflowing(page, ".page-area")).map((f) => `home: ${f}`);
    await screenshot(page, `wrap-home-${width}`);

    await page.locator(".news-card").first().click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Понятно, закрыть" }).waitFor();
    await screenshot(page, `wrap-changelog-${width}`);
    found.push(...(await overflowing(page, '.modal-layer.is-open [role="dialog"]')).map((f) => `changelog: ${f}`));
    await dialog.getByRole("button", { name: "Понятно, закрыть" }).click();

    await page.getByRole("button", { name: "Новости", exact: true }).click();
    await page.locator(".news-entry").first().waitFor();
    found.push(...(await overflowing(page, ".page-area")).map((f) => `list: ${f}`));
    await page.locator(".news-entry").first().click();
    await page.getByRole("button", { name: "Назад к новостям" }).waitFor();
    await screenshot(page, `wrap-article-${width}`);
    found.push(...(await overflowing(page, ".page-area")).map((f) => `article: ${f}`));
    expect(found).toEqual([]);
  });

  it("a long server message wraps in the server card", async () => {
    const { browsing: { page }, native, server } = suite;
    native.on("server_status", () => ({ state: "offline", label: "Сервер недоступен", playersOnline: null, playersMax: null, ping: null, message: WORD }));
    await page.setViewportSize({ width: 980, height: 700 });
    await page.goto(server.origin + "/");
    await page.getByText("Сервер недоступен").waitFor();
    await screenshot(page, "wrap-server-card");
    expect(await overflowing(page, ".page-area")).toEqual([]);
  });

  it("a long rejection text wraps in the self-update panel and in the progress drawer", async () => {
    const { browsing: { page }, native, server } = suite;
    native
      .on("device_request", () => ({ status: 200, body: { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" } }))
      .on("launcher_build_info", () => BUILD)
      .on("launcher_update_check", () => {
        throw WORD;
      })
      .on("game_prepare", () => {
        throw WORD;
      });
    await page.setViewportSize({ width: 980, height: 700 });
    await page.goto(server.origin + "/");
    const widget = page.getByRole("region", { name: "Обновление Launcher" });
    await widget.getByText(WORD).waitFor();
    const found = (await overflowing(page, ".self-update-panel")).map((f) => `self-update: ${f}`);
    await screenshot(page, "wrap-self-update");
    await widget.getByRole("button", { name: "Скрыть" }).click();

    // The check's own rejection, as the drawer shows it.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("launcher-update-required", { detail: true })));
    await page.locator("footer.launchbar").getByRole("button", { name: "Проверить сборку" }).click();
    await page.locator("footer.launchbar").getByText("Проверка не завершена").waitFor();
    await page.getByRole("button", { name: "Подробности" }).click();
    const drawer = page.getByRole("dialog");
    await drawer.getByText(WORD).waitFor();
    await screenshot(page, "wrap-drawer");
    found.push(...(await overflowing(page, '.modal-layer.is-open [role="dialog"]')).map((f) => `drawer: ${f}`));
    expect(found).toEqual([]);
  });

  it("a 20-character one-word player name stays inside the account chip at 980 px", async () => {
    const { browsing: { page }, native, server } = suite;
    const name = "abcdefghijklmnopqrst";
    native.on("device_request", () => ({ status: 200, body: { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: name } }));
    await page.setViewportSize({ width: 980, height: 700 });
    await page.goto(server.origin + "/");
    const chip = page.locator(".account-chip");
    await chip.getByText(name).waitFor();
    await screenshot(page, "wrap-account-chip");
    const found = await page.evaluate(() => {
      const chip = document.querySelector<HTMLElement>(".account-chip")!;
      const box = chip.getBoundingClientRect();
      const out: string[] = [];
      for (const el of Array.from(chip.querySelectorAll<HTMLElement>("*"))) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue; // the avatar's canvas before a skin is drawn
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${el.className || el.tagName}: ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
      const sidebar = document.querySelector<HTMLElement>(".sidebar")!;
      if (sidebar.scrollWidth > sidebar.clientWidth + 1) out.push(`sidebar: ${sidebar.scrollWidth} > ${sidebar.clientWidth}`);
      return out;
    });
    expect(found).toEqual([]);
    // The whole name is still the chip's name for assistive technology.
    expect(await page.locator(".sidebar").getByRole("button", { name: new RegExp(name) }).count()).toBe(1);
  });

  it.each(SIZES)("a long rejection text keeps the self-update panel inside the window, under the navigation, at %ix%i", async (width, height) => {
    const { browsing: { page }, native, server } = suite;
    const text = "Не удалось проверить обновление Launcher: сервер ответил ошибкой. ".repeat(60).trim();
    native.on("launcher_build_info", () => BUILD).on("launcher_update_check", () => {
      throw text;
    });
    await page.setViewportSize({ width, height });
    await page.goto(server.origin + "/");
    await page.getByRole("region", { name: "Обновление Launcher" }).locator(".self-update-message").waitFor();
    await screenshot(page, `wrap-self-update-tall-${width}`);
    const found = await page.evaluate(() => {
      const out: string[] = [];
      const panel = document.querySelector<HTMLElement>(".self-update-panel")!.getBoundingClientRect();
      // Below the title bar, whose whole width is the window's drag region.
      const below = document.querySelector<HTMLElement>(".titlebar")!.getBoundingClientRect().bottom;
      if (panel.top < below || panel.bottom > innerHeight) out.push(`panel at ${Math.round(panel.top)}..${Math.round(panel.bottom)}, not in ${Math.round(below)}..${innerHeight}`);
      // Every control of the sidebar and the title bar still takes its own clicks.
      for (const el of Array.from(document.querySelectorAll<HTMLElement>(".sidebar button, .titlebar button"))) {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !el.contains(hit)) out.push(`"${(el.textContent || el.getAttribute("aria-label") || "").trim()}" is covered`);
      }
      return out;
    });
    expect(found).toEqual([]);
    // The whole text can still be read: the panel scrolls it.
    const scrolls = await page.evaluate(() => {
      const message = document.querySelector<HTMLElement>(".self-update-message")!;
      let el: HTMLElement | null = message;
      while (el && el.scrollHeight <= el.clientHeight + 1) el = el.parentElement;
      return el !== null && el.closest(".self-update-panel") !== null;
    });
    expect(scrolls).toBe(true);
  });
});
