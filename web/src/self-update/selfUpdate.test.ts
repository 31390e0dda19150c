import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultGameStatus, type GameState } from "../launch/game";
import { initialState, SelfUpdater } from "./selfUpdater";
import type { UpdateCheck } from "./updateChecks";
import { TEXTS, WAIT_RETRY_MS } from "./updateTexts";
import { widgetView } from "./widgetView";
import { WorkUnderWay } from "../shared/work";

const update = (change: Partial<UpdateCheck> = {}): UpdateCheck => ({
  available: true,
  version: "0.1.18",
  mandatory: true,
  automatic: true,
  message: "Доступна новая версия Launcher",
  ...change,
});
const current = update({ available: false, version: "", mandatory: false, message: "Launcher обновлён" });

// A native side answering from the test's variables, with every call logged in order.
function fakeNative(check: () => UpdateCheck | Promise<UpdateCheck> = () => update(), work = new WorkUnderWay()) {
  const calls: string[] = [];
  const native = { state: "STOPPED" as GameState, check, fail: {} as Record<string, unknown>, hold: null as Promise<void> | null };
  const command =
    <T,>(name: string, answer: () => T | Promise<T>) =>
    async (): Promise<T> => {
      calls.push(name);
      if (name in native.fail) throw native.fail[name];
      if (name === "download" && native.hold) await native.hold;
      return answer();
    };
  const required: boolean[] = [];
  const updater = new SelfUpdater(
    {
      buildInfo: command("buildInfo", () => ({ version: "0.1.17", buildId: "macos-arm64-test-0000000-20260101" })),
      ready: command("ready", () => null),
      check: command("check", () => native.check()),
      download: command("download", () => "Обновление проверено. Закройте Minecraft и установите Launcher."),
      install: command("install", () => null),
      gameStatus: command("gameStatus", () => ({ ...defaultGameStatus(), state: native.state })),
    },
    (r) => required.push(r),
    work.underWay,
  );
  return { updater, calls, native, required };
}

describe("the self-update sequence", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("loads the build, confirms it, checks, downloads and installs an automatic update once", async () => {
    const { updater, calls, required } = fakeNative();
    await updater.start();
    await updater.start();
    expect(calls).toEqual(["buildInfo", "ready", "check", "download", "gameStatus", "install"]);
    expect(required).toEqual([true]);
    expect(updater.get()).toMatchObject({ message: TEXTS.installing, busy: false, downloaded: true, waiting: false, error: false, expanded: true });
  });

  it.each(["buildInfo", "ready"])("stops with the kept-version text when %s fails", async (name) => {
    const { updater, calls, native } = fakeNative();
    native.fail[name] = "Не удалось прочитать receipt";
    await updater.start();
    expect(calls).not.toContain("check");
    expect(updater.get()).toMatchObject({ error: true, expanded: true, message: TEXTS.confirmFailed });
    expect(updater.get().info === null).toBe(name === "buildInfo");
  });

  it("waits while the game runs, asks again every 2 s without a second download, and installs once it has stopped", async () => {
    const { updater, calls, native } = fakeNative();
    native.state = "RUNNING";
    await updater.start();
    expect(updater.get()).toMatchObject({ waiting: true, busy: false, message: TEXTS.closeGame });
    expect(calls.slice(-2)).toEqual(["download", "gameStatus"]);

    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS - 1);
    expect(calls.filter((c) => c === "gameStatus")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.filter((c) => c === "gameStatus")).toHaveLength(2);
    native.state = "STARTING";
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS);
    expect(updater.get().waiting).toBe(true);

    native.state = "STOPPED";
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS);
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS * 3);
    expect(calls.filter((c) => c === "download")).toHaveLength(1);
    expect(calls.filter((c) => c === "gameStatus")).toHaveLength(4);
    expect(calls.filter((c) => c === "install")).toHaveLength(1);
    expect(updater.get()).toMatchObject({ waiting: false, message: TEXTS.installing });
  });

  it("holds the install while the player's work is under way, however it ends, and installs 2 s after the last ends", async () => {
    const work = new WorkUnderWay();
    const { updater, calls } = fakeNative(undefined, work);
    const endView = work.begin();
    let answer!: (ok: boolean) => void;
    const save = work.during(new Promise<void>((resolve, reject) => (answer = (ok) => (ok ? resolve() : reject(new Error("no"))))));
    save.catch(() => undefined);
    await updater.start();
    expect(updater.get()).toMatchObject({ waiting: true, held: true, message: TEXTS.finishWork });
    expect(calls.slice(-1)).toEqual(["download"]);

    endView();
    endView(); // ending twice ends it once
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS * 2);
    expect(calls).not.toContain("install");
    answer(false); // a failed save is over too
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS);
    expect(calls.filter((c) => c === "download")).toHaveLength(1);
    expect(calls.slice(-2)).toEqual(["gameStatus", "install"]);
    expect(updater.get()).toMatchObject({ waiting: false, held: false, message: TEXTS.installing });
  });

  it("leaves an update that is not automatic to the player's button", async () => {
    const { updater, calls, required } = fakeNative(() => update({ automatic: false }));
    await updater.start();
    expect(calls).toEqual(["buildInfo", "ready", "check"]);
    expect(required).toEqual([true]);
    expect(updater.get()).toMatchObject({ expanded: true, message: "Доступна новая версия Launcher", downloaded: false });
    await updater.retryInstall();
    expect(calls.slice(3)).toEqual(["download", "gameStatus", "install"]);
  });

  it("shows a rejection's text, stops the wait, and keeps the update required", async () => {
    const { updater, calls, native, required } = fakeNative();
    native.state = "RUNNING";
    await updater.start();
    native.fail.gameStatus = "Игра или обновление уже запущены";
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS);
    expect(updater.get()).toMatchObject({ error: true, waiting: false, expanded: true, message: "Игра или обновление уже запущены" });
    expect(required).toEqual([true, true]);
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS * 2);
    expect(calls.filter((c) => c === "gameStatus")).toHaveLength(2);

    // The button clears the error; the download of this check is not repeated.
    delete native.fail.gameStatus;
    native.state = "STOPPED";
    native.fail.install = new Error("not a text");
    await updater.retryInstall();
    expect(calls.slice(-2)).toEqual(["gameStatus", "install"]);
    expect(updater.get()).toMatchObject({ error: true, message: TEXTS.failed });
  });

  it("marks a failed check, and a later good check clears it and starts over", async () => {
    let answer: () => UpdateCheck = () => {
      throw "Проверка обновления недоступна; повторите позже";
    };
    const { updater, calls, required } = fakeNative(() => answer());
    await updater.start();
    expect(updater.get()).toMatchObject({ error: true, expanded: true, message: "Проверка обновления недоступна; повторите позже" });
    expect(required).toEqual([]);
    answer = () => current;
    await updater.check();
    expect(updater.get()).toMatchObject({ error: false, status: current, message: "Launcher обновлён" });
    expect(required).toEqual([false]);
    expect(calls).toEqual(["buildInfo", "ready", "check", "check"]);
  });

  it("runs one step at a time", async () => {
    const { updater, calls, native } = fakeNative();
    let release!: () => void;
    native.hold = new Promise<void>((r) => (release = r));
    const first = updater.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(updater.get().busy).toBe(true);
    const others = [updater.check(), updater.retryInstall()];
    await vi.advanceTimersByTimeAsync(0);
    release();
    await Promise.all([first, ...others]);
    expect(calls).toEqual(["buildInfo", "ready", "check", "download", "gameStatus", "install"]);
  });
});

describe("the widget's labels", () => {
  const state = initialState();
  const required = { ...state, status: update() };
  it.each([
    ["idle", state, null, TEXTS.summaryIdle, null],
    ["error", { ...state, error: true }, null, TEXTS.summaryError, null],
    ["busy over error", { ...state, busy: true, error: true }, null, TEXTS.summaryBusy, null],
    ["required", required, { label: TEXTS.primary, disabled: false }, TEXTS.summaryAvailable, TEXTS.retry],
    ["downloading", { ...required, busy: true }, { label: TEXTS.primaryBusy, disabled: true }, TEXTS.summaryBusy, TEXTS.retry],
    ["downloaded", { ...required, downloaded: true, error: true }, { label: TEXTS.primary, disabled: false }, TEXTS.summaryAvailable, TEXTS.retryDownloaded],
    ["waiting", { ...required, downloaded: true, waiting: true }, { label: TEXTS.primaryWaiting, disabled: true }, TEXTS.summaryAvailable, TEXTS.retryWaiting],
    ["optional", { ...state, status: update({ mandatory: false }) }, null, TEXTS.summaryAvailable, TEXTS.retry],
  ])("%s", (_name, s, primary, summary, retry) => {
    expect(widgetView(s)).toEqual({ primary, summary, retry });
  });
});
