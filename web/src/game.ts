// The game commands as the screens use them, with the page's defaults outside the
// launcher.
import { insideLauncher, invoke } from "./bridge";
import { isRecord } from "./checks";

export type GameState = "STARTING" | "RUNNING" | "STOPPED" | "FAILED";

export interface GameStatus {
  state: GameState;
  pid: number | null;
  message: string;
  logPath: string | null;
}

export interface UpdateProgress {
  phase: string;
  version: string | null;
  checkedFiles: number;
  totalFiles: number;
  completedFiles: number;
  changedFiles: number;
  downloadedBytes: number;
  totalBytes: number;
  message: string;
  cachedFiles?: number;
}

export const OUTSIDE_GAME_TEXT = "Minecraft запускается только из Launcher, не из браузера.";

export function defaultGameStatus(): GameStatus {
  return { state: "STOPPED", pid: null, message: "Готово к запуску", logPath: null };
}

export function defaultProgress(): UpdateProgress {
  return {
    phase: "",
    version: null,
    checkedFiles: 0,
    totalFiles: 0,
    completedFiles: 0,
    changedFiles: 0,
    downloadedBytes: 0,
    totalBytes: 0,
    message: "",
  };
}

const STATES = new Set(["STARTING", "RUNNING", "STOPPED", "FAILED"]);
const COUNTERS = ["checkedFiles", "totalFiles", "completedFiles", "changedFiles", "downloadedBytes", "totalBytes"] as const;

function object(value: unknown): Record<string, unknown> {
  if (!isRecord(value)) throw new Error("unexpected answer");
  return value;
}

// Answers of another shape count as failed requests, so the screens never see them.
export function checkGameStatus(value: unknown): GameStatus {
  const v = object(value);
  if (!STATES.has(v.state as string) || typeof v.message !== "string") throw new Error("unexpected game status");
  return value as GameStatus;
}

export function checkProgress(value: unknown): UpdateProgress {
  const v = object(value);
  if (typeof v.phase !== "string" || typeof v.message !== "string" || COUNTERS.some((k) => typeof v[k] !== "number"))
    throw new Error("unexpected update progress");
  return value as UpdateProgress;
}

export const game = {
  status: (): Promise<GameStatus> =>
    insideLauncher() ? invoke("game_status").then(checkGameStatus) : Promise.resolve(defaultGameStatus()),
  updateStatus: (): Promise<UpdateProgress> =>
    insideLauncher() ? invoke("update_status").then(checkProgress) : Promise.resolve(defaultProgress()),
  prepare: (): Promise<UpdateProgress> =>
    insideLauncher() ? invoke("game_prepare").then(checkProgress) : Promise.reject(OUTSIDE_GAME_TEXT),
  start: (): Promise<GameStatus> =>
    insideLauncher() ? invoke("game_start").then(checkGameStatus) : Promise.reject(OUTSIDE_GAME_TEXT),
  logout: (): Promise<void> => (insideLauncher() ? invoke<null>("game_logout").then(() => undefined) : Promise.resolve()),
};
