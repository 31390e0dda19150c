// The progress drawer as a pure view, and the download speed it shows.
import type { GameStatus, UpdateProgress } from "./game";
import { formatMiB } from "./launch";
import type { GameAction } from "./status";

export const DRAWER_STEPS = [
  { phase: "CHECKING", name: "Проверка сборки" },
  { phase: "DOWNLOADING", name: "Загрузка" },
  { phase: "VERIFYING", name: "Проверка файлов" },
  { phase: "APPLYING", name: "Установка" },
  { phase: "READY", name: "Готово" },
] as const;

export interface DrawerInputs {
  game: GameStatus;
  progress: UpdateProgress;
  updateRequired: boolean;
  lastAction: GameAction;
  speed: number; // bytes per second
}

export interface DrawerView {
  heading: string;
  version: string | null;
  steps: { text: string; current: boolean }[];
  // Present while working; a null value is an indeterminate meter.
  meter: { value: number | null } | null;
  main: { text: string; alert: boolean };
  details: string[];
  retry: { label: string; action: GameAction; disabled: boolean } | null;
}

// Position of the phase among the steps; -1 for the empty phase and for "FAILED".
export function stepOf(phase: string): number {
  return DRAWER_STEPS.findIndex((s) => s.phase === phase);
}

const ratio = (done: number, total: number) => Math.min(100, Math.max(0, (done / (total || 1)) * 100));

function meterValue(p: UpdateProgress, step: number): number | null {
  if (p.phase === "VERIFYING" || p.phase === "APPLYING") return null;
  if (p.phase === "CHECKING") return ratio(p.checkedFiles, p.totalFiles);
  if (p.phase === "DOWNLOADING") return ratio(p.downloadedBytes, p.totalBytes);
  return step >= stepOf("VERIFYING") ? 100 : 0;
}

function phaseDetails(p: UpdateProgress, speed: number, ready: boolean): string[] {
  switch (p.phase) {
    case "CHECKING": {
      const lines = [`Проверено ${p.checkedFiles} / ${p.totalFiles > 0 ? p.totalFiles : "…"} файлов`];
      if ((p.cachedFiles ?? 0) > 0) lines.push(`Из кэша ассетов: ${p.cachedFiles} · код проверяется по SHA-256`);
      return lines;
    }
    case "DOWNLOADING": {
      let line = `${formatMiB(p.downloadedBytes)} / ${formatMiB(p.totalBytes)} · ${p.completedFiles} / ${p.changedFiles} файлов`;
      if (speed > 0) line += ` · ${formatMiB(speed)}/с`;
      return [line];
    }
    case "VERIFYING":
      return ["Проверяем целостность скачанных файлов перед установкой."];
    case "APPLYING":
      return ["Применяем проверенные файлы. Можно свернуть окно: задача продолжится в трее."];
    case "READY":
      if (!ready) return [];
      return [
        (p.changedFiles > 0 ? `Обновлено файлов: ${p.changedFiles}.` : "Вы используете актуальную сборку.") +
          " Если включён автозапуск, Minecraft откроется автоматически.",
      ];
    default:
      return [];
  }
}

export function drawerView({ game, progress, updateRequired, lastAction, speed }: DrawerInputs): DrawerView {
  const failed = progress.phase === "FAILED" || game.state === "FAILED";
  const running = game.state === "RUNNING";
  const step = stepOf(progress.phase);
  const working = game.state === "STARTING" || (!failed && step >= 0 && step < 4);
  const idle = progress.phase === "" && !failed && !running && !working;
  const failure = game.state === "FAILED" ? game.message : progress.message;

  const heading = failed
    ? "Не удалось завершить"
    : running
      ? "Minecraft запущен"
      : progress.phase === "READY"
        ? "Сборка готова к игре"
        : idle
          ? "Сборка ещё не проверена"
          : "Подготовка Minecraft";
  const main = failed
    ? failure
    : running
      ? "Обновление файлов заблокировано, пока работает игра."
      : idle
        ? "Проверка начнётся при запуске игры."
        : progress.message || "Получаем список файлов…";

  const details = phaseDetails(progress, speed, !failed && !running);
  if (failed) details.push("После устранения причины можно повторить операцию.");

  return {
    heading,
    version: progress.version || null,
    steps: DRAWER_STEPS.map((s, i) => ({ text: `${i < step ? "✓" : i + 1} · ${s.name}`, current: i === step })),
    meter: working ? { value: meterValue(progress, step) } : null,
    main: { text: main, alert: failed },
    details,
    retry: failed
      ? {
          label: lastAction === "check" || updateRequired ? "Повторить проверку сборки" : "Повторить запуск",
          action: updateRequired ? "check" : lastAction,
          disabled: working || running,
        }
      : null,
  };
}

// The download speed: an average over the changes of the downloaded count.
export interface SpeedSample {
  bytes: number;
  phase: string;
  at: number; // milliseconds
  speed: number; // bytes per second
}

export function firstSample(progress: UpdateProgress, at: number): SpeedSample {
  return { bytes: progress.downloadedBytes, phase: progress.phase, at, speed: 0 };
}

// The next sample when the count or the phase has changed; the same one otherwise.
export function nextSample(previous: SpeedSample, progress: UpdateProgress, at: number): SpeedSample {
  const { downloadedBytes: bytes, phase } = progress;
  if (bytes === previous.bytes && phase === previous.phase) return previous;
  const dt = (at - previous.at) / 1000;
  const gained = bytes - previous.bytes;
  const speed = phase === "DOWNLOADING" && dt > 0 && gained >= 0 ? 0.7 * previous.speed + 0.3 * (gained / dt) : 0;
  return { bytes, phase, at, speed };
}
