// The game commands as the screens use them, with the page's defaults outside the
// launcher.
import { insideLauncher, invoke } from "./bridge";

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

export const game = {
  status: (): Promise<GameStatus> =>
    insideLauncher() ? invoke<GameStatus>("game_status") : Promise.resolve(defaultGameStatus()),
  updateStatus: (): Promise<UpdateProgress> =>
    insideLauncher() ? invoke<UpdateProgress>("update_status") : Promise.resolve(defaultProgress()),
  prepare: (): Promise<UpdateProgress> =>
    insideLauncher() ? invoke<UpdateProgress>("game_prepare") : Promise.reject(OUTSIDE_GAME_TEXT),
  start: (): Promise<GameStatus> =>
    insideLauncher() ? invoke<GameStatus>("game_start") : Promise.reject(OUTSIDE_GAME_TEXT),
  logout: (): Promise<void> => (insideLauncher() ? invoke<null>("game_logout").then(() => undefined) : Promise.resolve()),
};
