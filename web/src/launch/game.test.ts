import { afterEach, describe, expect, it, vi } from "vitest";
import { checkGameStatus, checkProgress, defaultProgress, game, UNEXPECTED_ANSWER_TEXT } from "./game";

const progress = { ...defaultProgress(), phase: "READY", version: "1.4.0", cachedFiles: 3, verifiedBytes: 9 };
const status = { state: "RUNNING", pid: 41, message: "Игра запущена", logPath: "/tmp/latest.log" };

describe("native records reach the screens only with the types they render", () => {
  it.each([
    ["an object as version", { ...progress, version: { major: 1 } }],
    ["a number as version", { ...progress, version: 14 }],
    ["an array as phase", { ...progress, phase: ["READY"] }],
    ["a string counter", { ...progress, totalBytes: "12" }],
    ["an object as message", { ...progress, message: { text: "x" } }],
    ["a string cache count", { ...progress, cachedFiles: "3" }],
    ["no record at all", "READY"],
  ])("progress with %s is refused", (_what, answer) => expect(() => checkProgress(answer)).toThrow());

  it("a good progress record keeps the fields the page reads, and nothing else", () => {
    const { verifiedBytes: _dropped, ...read } = progress;
    expect(checkProgress({ ...progress, extra: { deep: true } })).toEqual(read);
    expect(checkProgress({ ...defaultProgress(), version: undefined }).version).toBeNull();
  });

  it.each([
    ["an unknown state", { ...status, state: "__proto__" }],
    ["an object as message", { ...status, message: { text: "x" } }],
    ["an array", [status]],
  ])("game status with %s is refused", (_what, answer) => expect(() => checkGameStatus(answer)).toThrow());

  it("wrong-typed fields the page does not show read as null", () =>
    expect(checkGameStatus({ ...status, pid: "41", logPath: 7 })).toEqual({ ...status, pid: null, logPath: null }));
});

describe("the status poll asks both commands in one batch", () => {
  const w = window as unknown as Record<string, unknown>;
  const batch = (answers: unknown) => {
    const invokeAll = vi.fn(() => Promise.resolve(answers));
    w.__BRANTOVER_IPC__ = { invokeAll };
    return invokeAll;
  };
  afterEach(() => delete w.__BRANTOVER_IPC__);

  it("reads each answer with its own check", async () => {
    const invokeAll = batch([
      { ok: true, value: status },
      { ok: true, value: progress },
    ]);
    const { verifiedBytes: _dropped, ...read } = progress;
    await expect(game.polled()).resolves.toEqual({ game: status, progress: read });
    expect(invokeAll).toHaveBeenCalledWith([{ cmd: "game_status" }, { cmd: "update_status" }]);
  });

  it.each([
    ["a rejected command keeps its text", [{ ok: true, value: status }, { ok: false, error: "busy" }], "busy"],
    ["a wrong-shaped answer fails its check", [{ ok: true, value: { state: "UP" } }, { ok: true, value: progress }], Error],
    ["a short batch fails", [{ ok: true, value: status }], Error],
  ])("%s", async (_what, answers, failure) => {
    batch(answers);
    if (typeof failure === "string") await expect(game.polled()).rejects.toBe(failure);
    else await expect(game.polled()).rejects.toBeInstanceOf(failure);
  });
});

describe("a failed game command rejects with a text the launch bar can show", () => {
  const w = window as unknown as Record<string, unknown>;
  const answering = (answer: () => Promise<unknown>) => {
    w.__BRANTOVER_IPC__ = { invoke: answer, window: answer, listen: answer };
  };
  afterEach(() => delete w.__BRANTOVER_IPC__);

  it.each([
    ["a wrong-shaped start answer", () => Promise.resolve({ state: "UP" }), UNEXPECTED_ANSWER_TEXT],
    ["a rejection without text", () => Promise.reject(new Error("boom")), UNEXPECTED_ANSWER_TEXT],
    ["the native side's own text", () => Promise.reject("Не удалось запустить Java"), "Не удалось запустить Java"],
  ])("%s", async (_what, answer, text) => {
    answering(answer);
    await expect(game.start()).rejects.toBe(text);
    await expect(game.prepare()).rejects.toBe(text);
  });
});
