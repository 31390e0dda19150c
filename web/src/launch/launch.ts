// The launch bar as a pure view of the game state, the update progress, the sign-in,
// the launcher-update flag and the last action.
import type { GameStatus, UpdateProgress } from "./game";
import type { GameAction } from "./status";

export const PHASE_LABELS: Record<string, string> = {
  "": "Проверить сборку",
  CHECKING: "Проверка обновлений",
  DOWNLOADING: "Загрузка",
  VERIFYING: "Проверка",
  APPLYING: "Применение",
  READY: "Играть",
  FAILED: "Повторить обновление",
};

export const PROGRESS_LABEL = "Прогресс текущего этапа";

const MIB = 1_048_576;

// Sizes are shown in mebibytes with one decimal: 13,107,200 bytes read "12.5 МБ".
export function formatMiB(bytes: number): string {
  return `${(Math.max(0, bytes) / MIB).toFixed(1)} МБ`;
}

// A phase the page does not know reads as the empty one (own keys only: "__proto__" is
// not a phase).
export function phaseLabel(phase: string): string {
  return Object.hasOwn(PHASE_LABELS, phase) ? PHASE_LABELS[phase] : PHASE_LABELS[""];
}

export interface LaunchInputs {
  game: GameStatus;
  progress: UpdateProgress;
  signedIn: boolean;
  updateRequired: boolean;
  lastAction: GameAction;
}

export type LaunchIcon = "log-in" | "download" | "play";

export interface LaunchView {
  action: GameAction;
  line: string;
  hint: string;
  // Shown only while starting; a null value is an indeterminate bar.
  bar: { value: number | null } | null;
  primary: { label: string; disabled: boolean; icon: LaunchIcon; shown: boolean };
  extraCheck: boolean;
}

interface Flags {
  starting: boolean;
  running: boolean;
  failed: boolean;
}

function flags({ game, progress }: LaunchInputs): Flags {
  return {
    starting: game.state === "STARTING",
    running: game.state === "RUNNING",
    failed: game.state === "FAILED" || progress.phase === "FAILED",
  };
}

function primaryAction(inputs: LaunchInputs, f: Flags): GameAction {
  return inputs.updateRequired || (f.failed && inputs.lastAction === "check") ? "check" : "launch";
}

function workingLabel(inputs: LaunchInputs, f: Flags): string {
  if (inputs.progress.phase === "READY" && f.starting)
    return inputs.lastAction === "check" ? "Завершаем проверку" : "Подготовка Minecraft";
  return phaseLabel(inputs.progress.phase);
}

function startingHint(p: UpdateProgress): string {
  if (p.phase === "DOWNLOADING") return `${formatMiB(p.downloadedBytes)} / ${formatMiB(p.totalBytes)}`;
  if (p.phase === "CHECKING" && p.totalFiles > 0) return `${p.checkedFiles} / ${p.totalFiles} файлов`;
  return p.message || "Можно свернуть окно.";
}

// The status line and its hint; each later rule overrides the earlier ones.
function statusLine(inputs: LaunchInputs, f: Flags, action: GameAction, working: string): [string, string] {
  const { game, progress } = inputs;
  let line = progress.phase === "READY" ? "Сборка готова" : "Сборка ещё не проверена";
  let hint = progress.version || "Проверка файлов начнётся при запуске.";
  if (!inputs.signedIn) [line, hint] = ["Первый вход", "Подтвердите устройство через Telegram."];
  if (inputs.updateRequired) [line, hint] = ["Требуется обновление лаунчера", "Подготовка файлов игры доступна отдельно."];
  if (f.failed)
    [line, hint] = [
      action === "check" ? "Проверка не завершена" : "Запуск не завершён",
      game.state === "FAILED" ? game.message : progress.message,
    ];
  if (f.running) [line, hint] = ["Minecraft запущен", "Лаунчер можно скрыть в трей."];
  if (f.starting) [line, hint] = [working, startingHint(progress)];
  return [line, hint];
}

const clampPercent = (value: number) => Math.min(100, Math.max(0, value));

// The bar's value from 0 to 100, or null when it is indeterminate.
export function barValue(p: UpdateProgress): number | null {
  const known = (p.phase === "DOWNLOADING" && p.totalBytes > 0) || (p.phase === "CHECKING" && p.totalFiles > 0);
  if (!known) return null;
  if (p.phase === "CHECKING") return clampPercent((p.checkedFiles / p.totalFiles) * 100);
  if (p.phase === "READY" || p.phase === "VERIFYING" || p.phase === "APPLYING") return 100;
  return clampPercent((p.downloadedBytes / (p.totalBytes || 1)) * 100);
}

function primaryLabel(inputs: LaunchInputs, f: Flags, action: GameAction, working: string): string {
  if (!inputs.signedIn) return "Войти";
  if (f.running) return "Игра запущена";
  if (f.starting) return working;
  if (f.failed) return action === "check" ? "Повторить проверку" : "Повторить запуск";
  return "Играть";
}

export function launchView(inputs: LaunchInputs): LaunchView {
  const f = flags(inputs);
  const action = primaryAction(inputs, f);
  const working = workingLabel(inputs, f);
  const [line, hint] = statusLine(inputs, f, action, working);
  return {
    action,
    line,
    hint,
    bar: f.starting ? { value: barValue(inputs.progress) } : null,
    primary: {
      label: primaryLabel(inputs, f, action, working),
      disabled: f.starting || f.running,
      icon: !inputs.signedIn ? "log-in" : f.starting ? "download" : "play",
      shown: !inputs.updateRequired || f.starting || f.running,
    },
    extraCheck: inputs.updateRequired && inputs.signedIn && !f.starting && !f.running && inputs.progress.phase !== "READY",
  };
}
