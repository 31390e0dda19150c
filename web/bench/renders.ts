// Components rendered per poll: the page built with React's profiling build, driven in
// Debian's chromium with the stub bridge of the browser suite and the page's clock held
// by the bench. Each commit's rendered components are read from the committed fiber tree
// as React's developer tools read them (a component rendered when its fiber performed
// work); the root's <Profiler> counts the commits. The anchor is the whole tree: what one
// render from the root without memoised views re-renders.
// Usage: npm run bench:renders
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Page } from "playwright-core";
import { build } from "vite";
import { emptyProgress, FakeNative, gameStatus, openBrowser } from "../browser/harness";

const ORIGIN = "http://bench.invalid";
const ACCOUNT = { status: "AUTHENTICATED", platformUserId: "5b0c0f43-9a5e-4b0e-8d4f-2b7f3f3e8a11", username: "alice" };
const SERVER = { state: "online", label: "Онлайн", playersOnline: 3, playersMax: 20, ping: 41, message: "Альфа тестирование" };
const PROFILE = {
  profile: { username: "alice", registeredAt: "2026-01-01T00:00:00Z", city: "Новоград", role: "BUILDER", cityState: "CURRENT", playTicks: 72_000 },
};
const POST = {
  id: "00000000-0000-4000-8000-000000000001",
  title: "Пост",
  body: "Текст",
  publishedAt: "2026-05-01T10:00:00Z",
  hasPhoto: false,
  releaseVersion: "0.2.0",
};
// Views whose own renders a progress tick may cause.
const STATUS_VIEWS = ["LaunchBar", "ProgressDrawer", "DrawerBody"];

async function buildPage(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), "brantover-render-bench-"));
  await build({
    configFile: false,
    root: fileURLToPath(new URL(".", import.meta.url)),
    base: "/",
    logLevel: "warn",
    plugins: [react()],
    resolve: { alias: [{ find: /^react-dom\/client$/, replacement: "react-dom/profiling" }] },
    // Unminified, so the components keep their names.
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: false, minify: false, chunkSizeWarningLimit: 4096 },
  });
  return outDir;
}

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".jpg": "image/jpeg",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// Stands in for React's developer tools: records each commit's rendered components.
function recordCommits(statusViews: string[]) {
  type Fiber = { tag: number; type: unknown; flags: number; child: Fiber | null; sibling: Fiber | null; alternate: Fiber | null; return: Fiber | null };
  const COMPONENTS = new Set([0, 1, 11, 15]); // function, class, forward ref, simple memo
  const PERFORMED_WORK = 1;
  const nameOf = (f: Fiber) => {
    const t = f.type as { displayName?: string; name?: string } | null;
    // The bundler numbers a name it had to rename ("LaunchBar2" inside memo(LaunchBar)).
    return ((t && (t.displayName || t.name)) || "Anonymous").replace(/(?<=[a-z])\d+$/, "");
  };
  const underStatusView = (f: Fiber) => {
    for (let a: Fiber | null = f; a; a = a.return) if (COMPONENTS.has(a.tag) && statusViews.includes(nameOf(a))) return true;
    return false;
  };
  const w = window as unknown as { __renders: { names: string[]; outside: number; total: number }[] };
  w.__renders = [];
  let rendered: Fiber[] = [];
  let total = 0;
  const mounted = (first: Fiber | null) => {
    for (let f = first; f; f = f.sibling) {
      if (COMPONENTS.has(f.tag)) rendered.push(f);
      mounted(f.child);
    }
  };
  const updated = (next: Fiber) => {
    if (COMPONENTS.has(next.tag) && (next.flags & PERFORMED_WORK) !== 0) rendered.push(next);
    const prev = next.alternate;
    if (prev && next.child === prev.child) return; // a subtree React did not enter
    for (let c = next.child; c; c = c.sibling) {
      if (c.alternate === null) {
        if (COMPONENTS.has(c.tag)) rendered.push(c);
        mounted(c.child);
      } else updated(c);
    }
  };
  const count = (first: Fiber | null) => {
    for (let f = first; f; f = f.sibling) {
      if (COMPONENTS.has(f.tag)) total += 1;
      count(f.child);
    }
  };
  (window as unknown as Record<string, unknown>).__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => undefined,
    onScheduleFiberRoot: () => undefined,
    onCommitFiberUnmount: () => undefined,
    onPostCommitFiberRoot: () => undefined,
    onCommitFiberRoot: (_id: number, root: { current: Fiber }) => {
      rendered = [];
      total = 0;
      if (root.current.alternate === null) mounted(root.current.child);
      else updated(root.current);
      count(root.current.child);
      w.__renders.push({ names: rendered.map(nameOf), outside: rendered.filter((f) => !underStatusView(f)).length, total });
    },
  };
}

interface Measured {
  components: number;
  commits: number;
  outside: number;
  names: string[];
  tree: number;
}

async function settle(page: Page): Promise<void> {
  for (let i = 0; i < 8; i += 1)
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(0);
          channel.port2.postMessage(0);
        }),
    );
}

// What the page commits while `run` lets its timers fire.
async function measure(page: Page, run: () => Promise<void>): Promise<Measured> {
  type Record_ = { names: string[]; outside: number; total: number };
  const read = () => page.evaluate(() => (window as unknown as { __renders: Record_[] }).__renders.length);
  const commitsBefore = await page.evaluate(() => (window as unknown as { __commits: string[] }).__commits.length);
  const from = await read();
  await run();
  await settle(page);
  const renders = await page.evaluate((at) => (window as unknown as { __renders: Record_[] }).__renders.slice(at), from);
  const commits = (await page.evaluate(() => (window as unknown as { __commits: string[] }).__commits.length)) - commitsBefore;
  const tree = await page.evaluate(() => {
    const r = (window as unknown as { __renders: Record_[] }).__renders;
    return r[r.length - 1].total;
  });
  const names = renders.flatMap((r) => r.names);
  return { components: names.length, commits, outside: renders.reduce((n, r) => n + r.outside, 0), names, tree };
}

const ratio = (ours: number, anchor: number) => (anchor > 0 ? ours / anchor : 0).toFixed(2);
const verdict = (met: boolean) => (met ? "met" : "NOT met");

async function main(): Promise<void> {
  const dist = await buildPage();
  const browsing = await openBrowser();
  try {
    const { page } = browsing;
    await browsing.context.route(`${ORIGIN}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      const file = join(dist, path === "/" ? "index.html" : path);
      try {
        void route.fulfill({ status: 200, body: readFileSync(file), contentType: TYPES[extname(file)] ?? "application/octet-stream" });
      } catch {
        void route.fulfill({ status: 404, body: "" });
      }
    });
    let state = "STOPPED";
    const progress: Record<string, unknown> = emptyProgress as Record<string, unknown>;
    const native = new FakeNative()
      .on("game_status", () => gameStatus(state))
      .on("update_status", () => progress as never)
      .on("launcher_news", () => [POST])
      .on("server_status", () => SERVER)
      .on("device_request", () => ({ status: 200, body: ACCOUNT }))
      .on("launcher_profile", () => PROFILE)
      .on("window.is_maximized", () => false)
      .on("telemetry_survey", () => ({ available: false }))
      .on("launcher_build_info", () => ({ version: "0.1.17", buildId: "bench" }))
      .on("launcher_update_ready", () => null)
      .on("launcher_update_check", () => ({ available: false, version: null, mandatory: false, automatic: true, message: "Актуальная версия" }));
    await native.install(page);
    await page.addInitScript(recordCommits, STATUS_VIEWS);
    await page.clock.install({ time: new Date("2026-06-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T12:00:01Z"));
    await page.goto(`${ORIGIN}/`);
    await page.getByText("С возвращением, alice").waitFor();
    await native.until(() => native.count("launcher_profile") >= 1 && native.count("launcher_update_check") >= 1, "the start-up requests");
    await settle(page);

    const polls = () => native.count("update_status");
    const poll = async (ms: number, what: string) => {
      const seen = polls();
      await page.clock.runFor(ms);
      await native.until(() => polls() > seen, what);
    };

    const unchanged = await measure(page, () => poll(12_000, "the 12 s poll"));
    const minute = await measure(page, async () => {
      const seen = { server: native.count("server_status"), profile: native.count("launcher_profile") };
      for (let i = 0; i < 5; i += 1) await poll(12_000, "a poll of the idle minute");
      await native.until(() => native.count("server_status") > seen.server && native.count("launcher_profile") > seen.profile, "the idle minute");
    });

    // Starting, with the drawer open: each 750 ms poll brings one more checked file.
    let checked = 0;
    native.on("update_status", () => ({ ...(emptyProgress as object), phase: "CHECKING", totalFiles: 400, checkedFiles: (checked += 1) }));
    state = "STARTING";
    await native.emit(page, "game-job", gameStatus("STARTING", "Проверка сборки"));
    await page.getByRole("button", { name: "Подробности" }).click();
    await page.getByRole("dialog", { name: "Подготовка игры" }).getByText(/Проверено \d+ \/ 400 файлов/).waitFor();
    await settle(page);
    const tick = await measure(page, () => poll(750, "a progress tick"));
    const startingSecond = await measure(page, async () => {
      for (let i = 0; i < 4; i += 1) await poll(750, "the ticks of 3 s");
    });

    const line = (what: string, m: Measured, goal: string, met: boolean) =>
      console.log(
        `${what}: ours ${m.components} components in ${m.commits} commits, anchor (the whole tree) ${m.tree}, ratio ${ratio(m.components, m.tree)}  [goal ${goal}: ${verdict(met)}]`,
      );
    line("unchanged status poll", unchanged, "0 components", unchanged.components === 0);
    line("an idle minute (status, server card, profile, survey, all unchanged)", minute, "0 components", minute.components === 0);
    line("progress tick, drawer open", tick, "only the bar and the drawer", tick.outside === 0 && tick.components > 0);
    console.log(`  rendered: ${[...new Set(tick.names)].join(", ")}; outside the bar and the drawer: ${tick.outside}`);
    line("3 s of starting (4 ticks)", startingSecond, "one commit a tick", startingSecond.commits === 4 && startingSecond.outside === 0);
  } finally {
    await browsing.close();
    rmSync(dist, { recursive: true, force: true });
  }
}

await main();
