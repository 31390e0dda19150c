import { describe, expect, it } from "vitest";
import type { GameState, UpdateProgress } from "./game";
import { records } from "./testStates";
import { formatMiB, launchView, PHASE_LABELS, type LaunchInputs } from "./launch";

function inputs(
  state: GameState,
  progress: Partial<UpdateProgress> = {},
  more: Partial<Omit<LaunchInputs, "game" | "progress">> & { message?: string } = {},
): LaunchInputs {
  const { message, ...rest } = more;
  return {
    ...records(state, progress, message),
    signedIn: true,
    updateRequired: false,
    lastAction: "launch",
    ...rest,
  };
}

describe("sizes", () => {
  it.each([
    [0, "0.0 МБ"],
    [13_107_200, "12.5 МБ"],
    [1_048_575, "1.0 МБ"],
    [-4096, "0.0 МБ"],
    [5 * 1024 ** 3, "5120.0 МБ"],
  ])("%i bytes read %s", (bytes, text) => expect(formatMiB(bytes)).toBe(text));
});

describe("the working label follows the phase while starting", () => {
  it.each([
    ["", "launch", "Проверить сборку"],
    ["CHECKING", "launch", "Проверка обновлений"],
    ["DOWNLOADING", "launch", "Загрузка"],
    ["VERIFYING", "launch", "Проверка"],
    ["APPLYING", "launch", "Применение"],
    ["READY", "launch", "Подготовка Minecraft"],
    ["READY", "check", "Завершаем проверку"],
    ["FAILED", "launch", "Повторить обновление"],
    ["SOMETHING-NEW", "launch", "Проверить сборку"],
    ["__proto__", "launch", "Проверить сборку"],
    ["constructor", "launch", "Проверить сборку"],
    ["toString", "launch", "Проверить сборку"],
  ] as const)("%s after %s: %s", (phase, lastAction, label) => {
    const view = launchView(inputs("STARTING", { phase }, { lastAction }));
    expect(view.line).toBe(label);
    expect(view.primary).toEqual({ label, disabled: true, icon: "download", shown: true });
  });

  it("outside a start, READY's label is the table's", () => expect(PHASE_LABELS.READY).toBe("Играть"));
});

describe("the launch bar", () => {
  const signedOut = { signedIn: false };
  const required = { updateRequired: true };
  it.each([
    ["signed out", inputs("STOPPED", {}, signedOut), "Первый вход", "Подтвердите устройство через Telegram.", "Войти", "log-in"],
    ["never checked", inputs("STOPPED"), "Сборка ещё не проверена", "Проверка файлов начнётся при запуске.", "Играть", "play"],
    ["ready with a version", inputs("STOPPED", { phase: "READY", version: "1.4.0" }), "Сборка готова", "1.4.0", "Играть", "play"],
    ["ready, no version", inputs("STOPPED", { phase: "READY" }), "Сборка готова", "Проверка файлов начнётся при запуске.", "Играть", "play"],
    [
      "failed check",
      inputs("FAILED", {}, { lastAction: "check", message: "Manifest signature invalid" }),
      "Проверка не завершена",
      "Manifest signature invalid",
      "Повторить проверку",
      "play",
    ],
    ["failed launch", inputs("FAILED", {}, { message: "Java не найдена" }), "Запуск не завершён", "Java не найдена", "Повторить запуск", "play"],
    [
      "failed update pass, game stopped: the update's text",
      inputs("STOPPED", { phase: "FAILED", message: "Staged hash mismatch" }, { lastAction: "check" }),
      "Проверка не завершена",
      "Staged hash mismatch",
      "Повторить проверку",
      "play",
    ],
    ["running", inputs("RUNNING", { phase: "READY" }), "Minecraft запущен", "Лаунчер можно скрыть в трей.", "Игра запущена", "play"],
    ["running while signed out", inputs("RUNNING", {}, signedOut), "Minecraft запущен", "Лаунчер можно скрыть в трей.", "Войти", "log-in"],
    ["starting, nothing counted yet", inputs("STARTING", { phase: "CHECKING" }), "Проверка обновлений", "Можно свернуть окно.", "Проверка обновлений", "download"],
    [
      "starting, checking with a message but no total",
      inputs("STARTING", { phase: "CHECKING", message: "Получаем манифест" }),
      "Проверка обновлений",
      "Получаем манифест",
      "Проверка обновлений",
      "download",
    ],
    ["starting, checking 3 of 12", inputs("STARTING", { phase: "CHECKING", checkedFiles: 3, totalFiles: 12 }), "Проверка обновлений", "3 / 12 файлов", "Проверка обновлений", "download"],
    ["starting, downloading with no total", inputs("STARTING", { phase: "DOWNLOADING" }), "Загрузка", "0.0 МБ / 0.0 МБ", "Загрузка", "download"],
    [
      "starting, downloading",
      inputs("STARTING", { phase: "DOWNLOADING", downloadedBytes: 13_107_200, totalBytes: 26_214_400 }),
      "Загрузка",
      "12.5 МБ / 25.0 МБ",
      "Загрузка",
      "download",
    ],
    ["launcher update required", inputs("STOPPED", {}, required), "Требуется обновление лаунчера", "Подготовка файлов игры доступна отдельно.", "Играть", "play"],
    ["update required while signed out", inputs("STOPPED", {}, { ...required, ...signedOut }), "Требуется обновление лаунчера", "Подготовка файлов игры доступна отдельно.", "Войти", "log-in"],
    [
      "update required and the check failed",
      inputs("FAILED", {}, { ...required, message: "Backend unavailable" }),
      "Проверка не завершена",
      "Backend unavailable",
      "Повторить проверку",
      "play",
    ],
  ] as const)("%s", (_, given, line, hint, label, icon) => {
    const view = launchView(given);
    expect([view.line, view.hint, view.primary.label, view.primary.icon]).toEqual([line, hint, label, icon]);
  });

  it.each([
    ["idle", inputs("STOPPED"), "launch", true, false, false],
    ["starting", inputs("STARTING"), "launch", true, true, false],
    ["running", inputs("RUNNING"), "launch", true, true, false],
    ["after a failed check", inputs("FAILED", {}, { lastAction: "check" }), "check", true, false, false],
    ["after a failed launch", inputs("FAILED", { phase: "FAILED" }), "launch", true, false, false],
    ["update required: only the check", inputs("STOPPED", {}, required), "check", false, false, true],
    ["update required, build ready: nothing to press", inputs("STOPPED", { phase: "READY" }, required), "check", false, false, false],
    ["update required while a check runs", inputs("STARTING", { phase: "CHECKING" }, required), "check", true, true, false],
    ["update required while the game runs", inputs("RUNNING", {}, required), "check", true, true, false],
    ["update required, signed out", inputs("STOPPED", {}, { ...required, signedIn: false }), "check", false, false, false],
  ] as const)("buttons %s", (_, given, action, shown, disabled, extraCheck) => {
    const view = launchView(given);
    expect({ action: view.action, shown: view.primary.shown, disabled: view.primary.disabled, extraCheck: view.extraCheck }).toEqual({
      action,
      shown,
      disabled,
      extraCheck,
    });
  });

  it.each([
    ["not starting: no bar", inputs("STOPPED", { phase: "DOWNLOADING", totalBytes: 10 }), null],
    ["checking without a total", inputs("STARTING", { phase: "CHECKING" }), { value: null }],
    ["checking 3 of 12", inputs("STARTING", { phase: "CHECKING", checkedFiles: 3, totalFiles: 12 }), { value: 25 }],
    ["checked more than the total", inputs("STARTING", { phase: "CHECKING", checkedFiles: 13, totalFiles: 12 }), { value: 100 }],
    ["downloading without a total", inputs("STARTING", { phase: "DOWNLOADING", downloadedBytes: 13_107_200 }), { value: null }],
    ["downloading half", inputs("STARTING", { phase: "DOWNLOADING", downloadedBytes: 512, totalBytes: 1024 }), { value: 50 }],
    ["downloaded past the total", inputs("STARTING", { phase: "DOWNLOADING", downloadedBytes: 2048, totalBytes: 1024 }), { value: 100 }],
    ["verifying", inputs("STARTING", { phase: "VERIFYING", totalBytes: 1024 }), { value: null }],
    ["applying", inputs("STARTING", { phase: "APPLYING", totalFiles: 4 }), { value: null }],
    ["ready while the game starts", inputs("STARTING", { phase: "READY", totalFiles: 4 }), { value: null }],
    ["no phase yet", inputs("STARTING"), { value: null }],
  ] as const)("progress bar: %s", (_, given, bar) => expect(launchView(given).bar).toEqual(bar));
});
