import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultGameStatus, defaultProgress, type GameStatus, type Polled, type UpdateProgress } from "./game";
import { runAction, StatusPoller } from "./status";

// A native side whose answers the test settles by hand, one pair per refresh.
function fakeNative() {
  const calls: { resolve: (game: GameStatus, progress?: UpdateProgress) => void; reject: () => void }[] = [];
  let hidden = false;
  const source = {
    poll: vi.fn(
      () =>
        new Promise<Polled>((resolve, reject) =>
          calls.push({ resolve: (game, progress = defaultProgress()) => resolve({ game, progress }), reject: () => reject("boom") }),
        ),
    ),
    hidden: () => hidden,
  };
  return { source, calls, setHidden: (h: boolean) => (hidden = h) };
}

const status = (state: GameStatus["state"], message = ""): GameStatus => ({ ...defaultGameStatus(), state, message });

async function settle() {
  await vi.advanceTimersByTimeAsync(0);
}

describe("status polling", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["STARTING", false, false, 750],
    ["STOPPED", false, false, 12_000],
    ["RUNNING", false, false, 12_000],
    ["STOPPED", true, false, 750],
    ["STARTING", false, true, 30_000],
    ["STOPPED", true, true, 30_000],
  ] as const)("native %s, busy %s, hidden %s: next refresh after %i ms", async (state, busy, hidden, delay) => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    native.setHidden(hidden);
    poller.actionBusy = busy;
    poller.start();
    native.calls[0].resolve(status(state));
    await settle();
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(native.source.poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.source.poll).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it("applies only the latest of two refreshes in flight, and only it schedules the next", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    poller.start();
    void poller.refresh(); // a game-job event while the first poll is out
    native.calls[1].resolve(status("RUNNING", "newer"), { ...defaultProgress(), phase: "READY" });
    await settle();
    native.calls[0].resolve(status("STARTING", "older"), { ...defaultProgress(), phase: "CHECKING" });
    await settle();
    expect(poller.get().game.message).toBe("newer");
    expect(poller.get().progress.phase).toBe("READY");
    // The newer answer was RUNNING: one refresh after 12 s, none after 750 ms.
    await vi.advanceTimersByTimeAsync(11_999);
    expect(native.source.poll).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.source.poll).toHaveBeenCalledTimes(3);
    poller.stop();
  });

  it("drops an answer that arrives after the view is gone", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    poller.start();
    poller.stop();
    native.calls[0].resolve(status("RUNNING"));
    await settle();
    expect(poller.get().game.state).toBe("STOPPED");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.source.poll).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["STOPPED", "FAILED"],
    ["STARTING", "STARTING"],
    ["RUNNING", "RUNNING"],
    ["FAILED", "FAILED"],
  ] as const)("a local failure polled as %s shows %s", async (native, shown) => {
    const fake = fakeNative();
    const poller = new StatusPoller(fake.source);
    poller.start();
    poller.showGame(status("FAILED", "local text"));
    fake.calls[0].resolve(status(native, "native text"));
    await settle();
    expect(poller.get().game.state).toBe(shown);
    expect(poller.get().game.message).toBe(native === "STOPPED" ? "local text" : "native text");
    poller.stop();
  });

  it("keeps the snapshot and tells no one when a poll brings nothing new; a change replaces only its part", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    const heard = vi.fn();
    poller.subscribe(heard);
    poller.start();
    native.calls[0].resolve(status("STOPPED", "Готово к запуску"), { ...defaultProgress(), cachedFiles: 3 });
    await settle();
    expect(heard).toHaveBeenCalledTimes(1);
    const first = poller.get();
    await vi.advanceTimersByTimeAsync(12_000); // the same answers, as fresh objects
    native.calls[1].resolve(status("STOPPED", "Готово к запуску"), { ...defaultProgress(), cachedFiles: 3 });
    await settle();
    expect(heard).toHaveBeenCalledTimes(1);
    expect(poller.get()).toBe(first);
    poller.showProgress({ ...defaultProgress(), cachedFiles: 4 });
    expect(heard).toHaveBeenCalledTimes(2);
    expect(poller.get().game).toBe(first.game);
    expect(poller.get().progress.cachedFiles).toBe(4);
    poller.rememberAction("launch");
    expect(heard).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it("keeps everything on a failed poll and polls on", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    poller.start();
    poller.showGame(status("RUNNING", "kept"));
    native.calls[0].reject();
    await settle();
    expect(poller.get().game.message).toBe("kept");
    await vi.advanceTimersByTimeAsync(12_000);
    expect(native.source.poll).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it("does not apply the polled game status while an action is busy, but stores the progress", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    poller.start();
    poller.actionBusy = true;
    poller.showGame(status("STARTING", "Проверка сборки"));
    void poller.refresh();
    native.calls[1].resolve(status("STOPPED", "native"), { ...defaultProgress(), phase: "DOWNLOADING" });
    await settle();
    expect(poller.get().game.message).toBe("Проверка сборки");
    expect(poller.get().progress.phase).toBe("DOWNLOADING");
    poller.stop();
  });

  it("shows a rejected launch as a local failure that outlives the next STOPPED poll", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    poller.start();
    native.calls[0].resolve(status("STOPPED"));
    await settle();
    const ran = runAction(poller, "launch", { prepare: vi.fn(), start: () => Promise.reject("Java не найдена") });
    expect(poller.get().game).toMatchObject({ state: "STARTING", message: "Проверка сборки" });
    expect(poller.get().progress.phase).toBe("CHECKING");
    expect(await ran).toBe(true);
    expect(poller.get().game).toMatchObject({ state: "FAILED", message: "Java не найдена" });
    expect(poller.actionBusy).toBe(false);
    for (const call of native.calls.slice(1)) call.resolve(status("STOPPED"));
    await settle();
    expect(poller.get().game).toMatchObject({ state: "FAILED", message: "Java не найдена" });
    // A second action while one runs, or while the game runs, is ignored.
    poller.showGame(status("RUNNING"));
    expect(await runAction(poller, "check", { prepare: vi.fn(), start: vi.fn() })).toBe(false);
    poller.stop();
  });

  it("remembers a check, shows its progress record and the default status, one action at a time", async () => {
    const native = fakeNative();
    const poller = new StatusPoller(native.source);
    poller.start();
    expect(poller.get().lastAction).toBe("launch");
    let finish: (p: UpdateProgress) => void = () => undefined;
    const prepare = vi.fn(() => new Promise<UpdateProgress>((resolve) => (finish = resolve)));
    const ran = runAction(poller, "check", { prepare, start: vi.fn() });
    expect(poller.get()).toMatchObject({ lastAction: "check", game: { state: "STARTING" }, progress: { phase: "CHECKING" } });
    const start = vi.fn();
    expect(await runAction(poller, "launch", { prepare: vi.fn(), start })).toBe(false);
    expect(start).not.toHaveBeenCalled();
    finish({ ...defaultProgress(), phase: "READY", version: "1.4.0" });
    expect(await ran).toBe(true);
    expect(poller.get()).toMatchObject({ lastAction: "check", game: defaultGameStatus(), progress: { phase: "READY", version: "1.4.0" } });
    expect(poller.actionBusy).toBe(false);
    poller.stop();
  });
});
