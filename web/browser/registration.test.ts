import { describe, expect, it } from "vitest";
import { openBrowser, screenshot, startPageServer } from "./harness";

const BACKEND = "https://api.brantover.net";
const NOW = new Date("2026-06-01T12:00:00Z");
const REGISTRATION = {
  registrationId: "0f8fad5b-d9cb-469f-a165-70867728950e",
  pollingToken: "T".repeat(40),
  telegramDeepLink: `https://t.me/brantover_bot?start=${"r".repeat(40)}`,
  expiresAt: new Date(NOW.getTime() + 600_000).toISOString(),
  verificationCode: "ABCDE-23456",
};
const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Headers": "authorization, content-type",
  "Access-Control-Allow-Methods": "GET, POST",
};

describe("registration in a plain browser", () => {
  it("posts the checked input, asks the status with the polling token, waits 15 s after a 429 and expires on 410", async () => {
    const server = await startPageServer(false);
    const browsing = await openBrowser();
    try {
      const { page } = browsing;
      const seen: { method: string; path: string; auth?: string; type?: string; body: string | null }[] = [];
      const statusAnswers = [429, 410];
      await page.route("**/*", async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        if (request.url().startsWith(server.origin + "/")) return route.continue();
        if (url.origin !== BACKEND) return route.abort();
        if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
        const headers = await request.allHeaders();
        seen.push({ method: request.method(), path: url.pathname, auth: headers["authorization"], type: headers["content-type"], body: request.postData() });
        const json = (status: number, body: unknown) => route.fulfill({ status, headers: CORS, contentType: "application/json", body: JSON.stringify(body) });
        if (url.pathname === "/api/launcher/news") return json(200, []);
        if (url.pathname === "/api/registrations") return json(201, REGISTRATION);
        return json(statusAnswers.shift() ?? 500, {});
      });
      await page.clock.install({ time: new Date(NOW.getTime() - 1_000) });
      await page.clock.pauseAt(NOW);
      await page.goto(server.origin + "/");

      await page.getByRole("button", { name: "Создать аккаунт →" }).click();
      const dialog = page.getByRole("dialog", { name: "Регистрация в BRANTOVER" });
      const key = "k".repeat(43);
      await dialog.getByLabel("Альфа-ключ").fill(` ${key} `);
      await dialog.getByPlaceholder("3–32 символа, начиная с буквы").fill(" Alice ");
      await dialog.getByPlaceholder("Минимум 12 символов").fill("😀".repeat(12));
      await dialog.getByRole("button", { name: "Создать профиль" }).click();
      await dialog.getByText("ABCDE-23456", { exact: true }).waitFor();
      await dialog.getByText("Слишком много запросов. Подождите и повторите попытку.").waitFor();
      await screenshot(page, "registration-pending");

      const calls = () => seen.filter((c) => c.path !== "/api/launcher/news");
      expect(calls()[0]).toEqual({
        method: "POST",
        path: "/api/registrations",
        auth: undefined,
        type: "application/json",
        body: JSON.stringify({ username: "Alice", password: "😀".repeat(12), alphaKey: key }),
      });
      expect(calls()[1]).toMatchObject({ method: "GET", path: `/api/registrations/${REGISTRATION.registrationId}`, auth: `Bearer ${"T".repeat(40)}` });

      // After the 429 the next ask waits 15 s.
      await page.clock.runFor(14_999);
      await page.evaluate(() => 0);
      expect(calls()).toHaveLength(2);
      await page.clock.runFor(1);
      await dialog.getByRole("button", { name: "Получить новый QR/код" }).waitFor();
      expect(calls()).toHaveLength(3);
      await dialog.getByText("Срок подтверждения истёк.", { exact: false }).waitFor();
    } finally {
      await browsing.close();
      server.stop();
    }
  });
});
