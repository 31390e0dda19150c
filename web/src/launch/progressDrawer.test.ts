import { describe, expect, it } from "vitest";
import { defaultProgress, type GameState, type UpdateProgress } from "./game";
import { records } from "./testStates";
import { drawerView, firstSample, nextSample, type DrawerInputs } from "./progressDrawer";

function inputs(
  state: GameState,
  progress: Partial<UpdateProgress> = {},
  more: Partial<Omit<DrawerInputs, "game" | "progress">> & { message?: string } = {},
): DrawerInputs {
  const { message, ...rest } = more;
  return {
    ...records(state, progress, message),
    updateRequired: false,
    lastAction: "launch",
    speed: 0,
    ...rest,
  };
}

const NAMES = ["Проверка сборки", "Загрузка", "Проверка файлов", "Установка", "Готово"];
const stepsAt = (current: number) =>
  NAMES.map((name, i) => ({ text: `${i < current ? "✓" : i + 1} · ${name}`, current: i === current }));

describe("the progress drawer", () => {
  it.each([
    ["never checked", inputs("STOPPED"), "Сборка ещё не проверена", -1, "Проверка начнётся при запуске игры."],
    ["a start before its first answer", inputs("STARTING"), "Подготовка Minecraft", -1, "Получаем список файлов…"],
    ["checking", inputs("STARTING", { phase: "CHECKING", message: "Проверка обновлений" }), "Подготовка Minecraft", 0, "Проверка обновлений"],
    ["downloading", inputs("STARTING", { phase: "DOWNLOADING" }), "Подготовка Minecraft", 1, "Получаем список файлов…"],
    ["verifying", inputs("STARTING", { phase: "VERIFYING" }), "Подготовка Minecraft", 2, "Получаем список файлов…"],
    ["applying", inputs("STOPPED", { phase: "APPLYING", message: "Применение" }), "Подготовка Minecraft", 3, "Применение"],
    ["ready", inputs("STOPPED", { phase: "READY", message: "Готово" }), "Сборка готова к игре", 4, "Готово"],
    ["running", inputs("RUNNING", { phase: "READY" }), "Minecraft запущен", 4, "Обновление файлов заблокировано, пока работает игра."],
    ["a failed launch", inputs("FAILED", { phase: "READY", message: "Готово" }, { message: "Java не найдена" }), "Не удалось завершить", 4, "Java не найдена"],
    ["a failed pass", inputs("STOPPED", { phase: "FAILED", message: "Staged hash mismatch" }), "Не удалось завершить", -1, "Staged hash mismatch"],
  ] as const)("%s", (_, given, heading, step, main) => {
    const view = drawerView(given);
    expect(view.heading).toBe(heading);
    expect(view.steps).toEqual(stepsAt(step));
    expect(view.main).toEqual({ text: main, alert: heading === "Не удалось завершить" });
  });

  it("shows the version as a badge only when known", () => {
    expect(drawerView(inputs("STOPPED", { phase: "READY", version: "1.4.0" })).version).toBe("1.4.0");
    expect(drawerView(inputs("STOPPED", { phase: "READY", version: "" })).version).toBeNull();
  });

  it.each([
    ["idle: none", inputs("STOPPED"), null],
    ["ready and stopped: none", inputs("STOPPED", { phase: "READY" }), null],
    ["failed: none", inputs("STOPPED", { phase: "FAILED" }), null],
    ["starting without a phase", inputs("STARTING"), { value: 0 }],
    ["checking 5 of 20", inputs("STARTING", { phase: "CHECKING", checkedFiles: 5, totalFiles: 20 }), { value: 25 }],
    ["checking, no total yet", inputs("STARTING", { phase: "CHECKING" }), { value: 0 }],
    ["downloading 3 of 4", inputs("STARTING", { phase: "DOWNLOADING", downloadedBytes: 3, totalBytes: 4 }), { value: 75 }],
    ["verifying", inputs("STARTING", { phase: "VERIFYING" }), { value: null }],
    ["applying, not started by the page", inputs("STOPPED", { phase: "APPLYING" }), { value: null }],
    ["ready while the game starts", inputs("STARTING", { phase: "READY" }), { value: 100 }],
    ["a pass that failed while starting", inputs("STARTING", { phase: "FAILED" }), { value: 0 }],
  ] as const)("meter %s", (_, given, meter) => expect(drawerView(given).meter).toEqual(meter));

  it.each([
    ["nothing when idle", inputs("STOPPED"), []],
    ["checking, no total yet", inputs("STARTING", { phase: "CHECKING" }), ["Проверено 0 / … файлов"]],
    [
      "checking with cached assets",
      inputs("STARTING", { phase: "CHECKING", checkedFiles: 5, totalFiles: 20, cachedFiles: 3 }),
      ["Проверено 5 / 20 файлов", "Из кэша ассетов: 3 · код проверяется по SHA-256"],
    ],
    [
      "downloading, no speed yet",
      inputs("STARTING", { phase: "DOWNLOADING", downloadedBytes: 13_107_200, totalBytes: 26_214_400, completedFiles: 2, changedFiles: 5 }),
      ["12.5 МБ / 25.0 МБ · 2 / 5 файлов"],
    ],
    [
      "downloading at 1.5 MiB/s",
      inputs("STARTING", { phase: "DOWNLOADING", totalBytes: 1_048_576, changedFiles: 1 }, { speed: 1_572_864 }),
      ["0.0 МБ / 1.0 МБ · 0 / 1 файлов · 1.5 МБ/с"],
    ],
    ["verifying", inputs("STARTING", { phase: "VERIFYING" }), ["Проверяем целостность скачанных файлов перед установкой."]],
    ["applying", inputs("STARTING", { phase: "APPLYING" }), ["Применяем проверенные файлы. Можно свернуть окно: задача продолжится в трее."]],
    [
      "ready after changes",
      inputs("STOPPED", { phase: "READY", changedFiles: 3 }),
      ["Обновлено файлов: 3. Если включён автозапуск, Minecraft откроется автоматически."],
    ],
    [
      "ready, nothing changed",
      inputs("STOPPED", { phase: "READY" }),
      ["Вы используете актуальную сборку. Если включён автозапуск, Minecraft откроется автоматически."],
    ],
    ["ready but running", inputs("RUNNING", { phase: "READY", changedFiles: 3 }), []],
    ["ready but the launch failed", inputs("FAILED", { phase: "READY" }), ["После устранения причины можно повторить операцию."]],
  ] as const)("details %s", (_, given, details) => expect(drawerView(given).details).toEqual(details));

  it.each([
    ["no retry without a failure", inputs("STOPPED", { phase: "READY" }), null],
    ["a failed launch", inputs("FAILED"), { label: "Повторить запуск", action: "launch", disabled: false }],
    ["a failed check", inputs("STOPPED", { phase: "FAILED" }, { lastAction: "check" }), { label: "Повторить проверку сборки", action: "check", disabled: false }],
    [
      "a failed launch with a launcher update required",
      inputs("FAILED", {}, { updateRequired: true }),
      { label: "Повторить проверку сборки", action: "check", disabled: false },
    ],
    ["a failed pass while starting again", inputs("STARTING", { phase: "FAILED" }), { label: "Повторить запуск", action: "launch", disabled: true }],
    ["a failed pass while the game runs", inputs("RUNNING", { phase: "FAILED" }), { label: "Повторить запуск", action: "launch", disabled: true }],
  ] as const)("retry: %s", (_, given, retry) => expect(drawerView(given).retry).toEqual(retry));
});

describe("the download speed", () => {
  const at = (phase: string, downloadedBytes: number) => ({ ...defaultProgress(), phase, downloadedBytes });

  it("starts at 0, averages each growth of the count and drops to 0 otherwise", () => {
    let s = firstSample(at("CHECKING", 0), 0);
    expect(s.speed).toBe(0);
    s = nextSample(s, at("DOWNLOADING", 0), 500);
    expect(s.speed).toBe(0);
    s = nextSample(s, at("DOWNLOADING", 1_000_000), 1_500);
    expect(s.speed).toBeCloseTo(300_000);
    s = nextSample(s, at("DOWNLOADING", 2_000_000), 2_500);
    expect(s.speed).toBeCloseTo(510_000);

    // No change: the same sample, so the next change measures from the last one.
    expect(nextSample(s, at("DOWNLOADING", 2_000_000), 9_000)).toBe(s);
    const later = nextSample(s, at("DOWNLOADING", 2_500_000), 3_500);
    expect(later.speed).toBeCloseTo(0.7 * 510_000 + 0.3 * 500_000);

    expect(nextSample(s, at("DOWNLOADING", 1_000_000), 3_500).speed).toBe(0); // the count went down
    expect(nextSample(s, at("VERIFYING", 2_000_000), 3_500).speed).toBe(0);
    expect(nextSample(s, at("DOWNLOADING", 2_100_000), 2_500).speed).toBe(0); // no time has passed
  });
});
