// Drives the built page in Debian's chromium. The page comes from the page server, which
// answers as the launcher's own scheme does (same lookup and security policy); inside the
// launcher the native bridge is a stub that records every call and answers from a table.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import { defaultProgress } from "../src/launch/game";

const CHROMIUM = process.env.BRANTOVER_CHROMIUM ?? "/usr/bin/chromium";
const SCREENSHOTS = process.env.BRANTOVER_SCREENSHOT_DIR ?? join(tmpdir(), "brantover-page-screens");

export interface PageServer {
  origin: string;
  stop(): void;
}

export async function startPageServer(withPolicy = true): Promise<PageServer> {
  const program = process.env.BRANTOVER_PAGE_SERVER;
  if (!program) throw new Error("BRANTOVER_PAGE_SERVER is not set (the page-server tool of the build)");
  const child: ChildProcess = spawn(program, withPolicy ? [] : ["--no-policy"], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<string>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`page server ended with ${code}`)));
  });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.stdin!.end() };
}

export interface Browsing {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

export async function openBrowser(): Promise<Browsing> {
  const profile = mkdtempSync(join(tmpdir(), "brantover-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: "ru-RU",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    browser: context.browser()!,
    context,
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), animations: "disabled" });
}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface Call {
  kind: "invoke" | "window" | "listen";
  name: string;
  args: Json;
}

// What a command answers: a value, or a thrown string that rejects the page's call.
export type Handler = (args: Json) => Json | Promise<Json>;

export class FakeNative {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private waiters: (() => void)[] = [];

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  names(kind: Call["kind"] = "invoke"): string[] {
    return this.calls.filter((c) => c.kind === kind).map((c) => c.name);
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  // Resolves once `predicate` holds for the calls seen so far.
  async until(predicate: () => boolean, what: string, timeoutMs = 20_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (!predicate()) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}; calls: ${JSON.stringify(this.calls)}`);
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => (clearTimeout(timer), resolve()));
      });
    }
  }

  // Installs the stub bridge into every document of `page`.
  async install(page: Page): Promise<void> {
    await page.exposeBinding("__brantoverNative", async (_source, kind: Call["kind"], name: string, args: Json) => {
      this.calls.push({ kind, name, args });
      for (const wake of this.waiters.splice(0)) wake();
      if (kind === "listen") return { ok: true, value: null };
      const handler = this.handlers.get(name);
      if (!handler) return { ok: true, value: null };
      try {
        return { ok: true, value: await handler(args) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    });
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      const native = w.__brantoverNative as (kind: string, name: string, args: unknown) => Promise<{ ok: true; value: unknown } | { ok: false; error: string }>;
      const call = async (kind: string, name: string, args: unknown) => {
        const reply = await native(kind, name, args ?? {});
        // Counted by name as the page takes each answer, so a test can wait for answers that
        // change nothing.
        const answered = (w.__brantoverAnswered ??= {}) as Record<string, number>;
        answered[name] = (answered[name] ?? 0) + 1;
        if (!reply.ok) throw reply.error;
        return reply.value;
      };
      const handlers: { event: string; handler: (e: unknown) => void }[] = [];
      w.__BRANTOVER_IPC__ = Object.freeze({
        invoke: (cmd: string, args?: unknown) => call("invoke", cmd, args),
        // Each command of a batch is seen and answered as its own call.
        invokeAll: (calls: { cmd: string; args?: unknown }[]) =>
          Promise.all(
            calls.map(({ cmd, args }) =>
              call("invoke", cmd, args).then(
                (value) => ({ ok: true, value }),
                (error: unknown) => ({ ok: false, error: String(error) }),
              ),
            ),
          ),
        window: (op: string, args?: unknown) => call("window", op, args),
        listen: async (event: string, handler: (e: unknown) => void) => {
          const entry = { event, handler };
          handlers.push(entry);
          await call("listen", event, {});
          return () => {
            const at = handlers.indexOf(entry);
            if (at >= 0) handlers.splice(at, 1);
            return Promise.resolve();
          };
        },
      });
      w.__BRANTOVER_SHELL__ = true;
      w.__brantoverEmit = (event: string, payload: unknown) => {
        for (const entry of handlers.slice()) if (entry.event === event) entry.handler({ event, payload });
      };
    });
  }

  // How many answers to `name` the page has taken so far.
  async answered(page: Page, name: string): Promise<number> {
    return page.evaluate(
      (n) => ((window as unknown as { __brantoverAnswered?: Record<string, number> }).__brantoverAnswered?.[n] ?? 0),
      name,
    );
  }

  // Waits until the page has taken `count` answers to `name` and has drawn a frame after them.
  async untilAnswered(page: Page, name: string, count: number): Promise<void> {
    await page.waitForFunction(
      ([n, c]) => ((window as unknown as { __brantoverAnswered?: Record<string, number> }).__brantoverAnswered?.[n] ?? 0) >= c,
      [name, count] as const,
    );
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
  }

  async emit(page: Page, event: string, payload: Json): Promise<void> {
    // The payload goes as unknown: the recursive Json type is too deep for evaluate's argument type.
    const arg: { e: string; p: unknown } = { e: event, p: payload };
    await page.evaluate(({ e, p }) => (window as unknown as { __brantoverEmit: (e: string, p: unknown) => void }).__brantoverEmit(e, p), arg);
  }
}

export const gameStatus = (state: string, message = "Готово к запуску"): Json => ({ state, pid: null, message, logPath: null });

// The native record carries two fields more than the page's default.
export const emptyProgress: Json = { ...defaultProgress(), cachedFiles: 0, verifiedBytes: 0 };

// A native side with the answers every page start needs: the game in `state()`, no
// progress, no news and no kept sign-in.
export function launcherNative(state: () => string = () => "STOPPED"): FakeNative {
  return new FakeNative()
    .on("game_status", () => gameStatus(state()))
    .on("update_status", () => emptyProgress)
    .on("launcher_news", () => [])
    .on("device_request", () => ({ status: 200, body: null }));
}

export interface LauncherPage {
  server: PageServer;
  browsing: Browsing;
  native: FakeNative;
  state: string; // the game state that game_status answers
}

// Hooks of a suite that opens the page inside the launcher: one page server for the
// suite, a fresh browser and stub bridge per case (handlers may be added in the case).
export function insideLauncherPage(): LauncherPage {
  const suite = { state: "STOPPED" } as LauncherPage;
  beforeAll(async () => {
    suite.server = await startPageServer();
  });
  afterAll(() => suite.server.stop());
  beforeEach(async () => {
    suite.browsing = await openBrowser();
    suite.state = "STOPPED";
    suite.native = launcherNative(() => suite.state);
    await suite.native.install(suite.browsing.page);
  });
  afterEach(() => suite.browsing.close());
  return suite;
}

// Fills the registration form with a valid key and name and sends it.
export async function submitRegistration(dialog: Locator, password = "correct horse battery"): Promise<void> {
  await dialog.getByLabel("Альфа-ключ").fill("k".repeat(43));
  await dialog.getByPlaceholder("3–32 символа, начиная с буквы").fill("alice");
  await dialog.getByPlaceholder("Минимум 12 символов").fill(password);
  await dialog.getByRole("button", { name: "Создать профиль" }).click();
}
