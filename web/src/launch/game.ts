// The game commands as the screens use them, with the page's defaults outside the
// launcher.
import { insideLauncher, invoke, invokeAll, type Settled } from "../shared/bridge";
import { isCount, isRecord } from "../shared/checks";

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

// A game starting or running: no second check or launch, no survey, no launcher install.
export const isGameBusy = (state: GameState): boolean => state === "RUNNING" || state === "STARTING";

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

// A failed game command whose answer had another shape, or whose rejection carried no
// text of its own; the player never sees a raw exception.
export const UNEXPECTED_ANSWER_TEXT = "Launcher вернул неожиданный ответ. Повторите попытку позже.";

function object(value: unknown): Record<string, unknown> {
  if (!isRecord(value)) throw new Error("unexpected answer");
  return value;
}

const text = (v: unknown): v is string => typeof v === "string";
const textOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";

// Answers of another shape count as failed requests, so the screens never see them. Only
// the fields the page reads are kept, each of the type the screens render.
export function checkGameStatus(value: unknown): GameStatus {
  const v = object(value);
  if (!text(v.state) || !STATES.has(v.state) || !text(v.message)) throw new Error("unexpected game status");
  return {
    state: v.state as GameState,
    pid: isCount(v.pid) ? v.pid : null,
    message: v.message,
    logPath: text(v.logPath) ? v.logPath : null,
  };
}

export function checkProgress(value: unknown): UpdateProgress {
  const v = object(value);
  const ok =
    text(v.phase) &&
    text(v.message) &&
    textOrNull(v.version ?? null) &&
    COUNTERS.every((k) => isCount(v[k])) &&
    (v.cachedFiles === undefined || isCount(v.cachedFiles));
  if (!ok) throw new Error("unexpected update progress");
  const progress: UpdateProgress = {
    phase: v.phase as string,
    version: (v.version as string | null | undefined) ?? null,
    checkedFiles: v.checkedFiles as number,
    totalFiles: v.totalFiles as number,
    completedFiles: v.completedFiles as number,
    changedFiles: v.changedFiles as number,
    downloadedBytes: v.downloadedBytes as number,
    totalBytes: v.totalBytes as number,
    message: v.message as string,
  };
  if (v.cachedFiles !== undefined) progress.cachedFiles = v.cachedFiles as number;
  return progress;
}

// A native rejection keeps its text; anything else becomes the page's own text.
function gameCommand<T>(name: string, check: (value: unknown) => T): Promise<T> {
  return invoke(name)
    .then(check)
    .catch((error: unknown) => Promise.reject(typeof error === "string" ? error : UNEXPECTED_ANSWER_TEXT));
}

export interface Polled {
  game: GameStatus;
  progress: UpdateProgress;
}

// One answer of a batch as its own call would have settled: the value, or its rejection.
function settled(answer: Settled | undefined): unknown {
  if (answer === undefined) throw new Error("unexpected answer");
  if (!answer.ok) throw answer.error;
  return answer.value;
}

export const game = {
  status: (): Promise<GameStatus> =>
    insideLauncher() ? invoke("game_status").then(checkGameStatus) : Promise.resolve(defaultGameStatus()),
  // The game status and the update progress, which the status poller asks for together.
  polled: (): Promise<Polled> =>
    insideLauncher()
      ? invokeAll([{ cmd: "game_status" }, { cmd: "update_status" }]).then((answers) => ({
          game: checkGameStatus(settled(answers[0])),
          progress: checkProgress(settled(answers[1])),
        }))
      : Promise.resolve({ game: defaultGameStatus(), progress: defaultProgress() }),
  prepare: (): Promise<UpdateProgress> =>
    insideLauncher() ? gameCommand("game_prepare", checkProgress) : Promise.reject(OUTSIDE_GAME_TEXT),
  start: (): Promise<GameStatus> =>
    insideLauncher() ? gameCommand("game_start", checkGameStatus) : Promise.reject(OUTSIDE_GAME_TEXT),
  logout: (): Promise<void> => (insideLauncher() ? invoke<null>("game_logout").then(() => undefined) : Promise.resolve()),
};
