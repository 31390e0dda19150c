// The launcher settings and memory figures as the settings panel edits them.
import { invoke } from "../shared/bridge";
import { isRecord, isWhole } from "../shared/checks";
import { playerWork } from "../shared/work";

export interface LauncherSettings {
  memoryGb: number;
  width: number;
  height: number;
  hideAfterLaunch: boolean;
  autoStart: boolean;
  diagnosticsEnabled: boolean;
}

export interface MemoryInfo {
  totalGb: number;
  maxGb: number;
  recommendedGb: number;
}

export const SETTINGS_KEYS = ["memoryGb", "width", "height", "hideAfterLaunch", "autoStart", "diagnosticsEnabled"] as const;
export const RESOLUTIONS = ["1280x720", "1600x900", "1920x1080"] as const;
export const MIN_MEMORY_GB = 4;

export const TEXTS = {
  unavailable: "Настройки игры доступны в установленном лаунчере.",
  saved: "Сохранено. Применится при следующем запуске игры.",
  saveFailed: "Не удалось сохранить настройки.",
  motionFailed: "Не удалось сохранить настройку движения.",
  discordUnavailable: "Настройки Discord недоступны.",
  discordFailed: "Не удалось сохранить настройку Discord.",
  folderFailed: "Не удалось открыть папку игры.",
  memoryAlert: "Недостаточно памяти для выбранного значения.",
  dirty: "Есть несохранённые изменения.",
  idle: "Настройки хранятся на этом устройстве.",
} as const;


// A missing or non-false `autoStart` and `diagnosticsEnabled` count as true.
export function checkSettings(value: unknown): LauncherSettings {
  if (!isRecord(value) || !isWhole(value.memoryGb) || !isWhole(value.width) || !isWhole(value.height) || typeof value.hideAfterLaunch !== "boolean")
    throw new Error("unexpected settings");
  return {
    memoryGb: value.memoryGb,
    width: value.width,
    height: value.height,
    hideAfterLaunch: value.hideAfterLaunch,
    autoStart: value.autoStart !== false,
    diagnosticsEnabled: value.diagnosticsEnabled !== false,
  };
}

export function checkMemory(value: unknown): MemoryInfo {
  if (!isRecord(value) || !isWhole(value.totalGb) || !isWhole(value.maxGb) || !isWhole(value.recommendedGb)) throw new Error("unexpected memory");
  return { totalGb: value.totalGb, maxGb: value.maxGb, recommendedGb: value.recommendedGb };
}

export const isDirty = (copy: LauncherSettings, loaded: LauncherSettings) => SETTINGS_KEYS.some((k) => copy[k] !== loaded[k]);

export const sliderMax = (memory: MemoryInfo) => Math.max(MIN_MEMORY_GB, memory.maxGb);

export function memoryAlert(memory: MemoryInfo | null, chosen: number | undefined): boolean {
  if (!memory) return false;
  return memory.maxGb < MIN_MEMORY_GB || (chosen !== undefined && chosen > memory.maxGb);
}

export const resolutionOf = (s: Pick<LauncherSettings, "width" | "height">) => `${s.width}x${s.height}`;

export function withResolution(s: LauncherSettings, resolution: string): LauncherSettings {
  const [width, height] = resolution.split("x").map(Number);
  return { ...s, width, height };
}

// The six keys in their order, whatever order the working copy was built in.
export function settingsPayload(s: LauncherSettings): LauncherSettings {
  return Object.fromEntries(SETTINGS_KEYS.map((k) => [k, s[k]])) as unknown as LauncherSettings;
}

export const launcherCommands = {
  memory: () => invoke("launcher_memory").then(checkMemory),
  settings: () => invoke("launcher_settings").then(checkSettings),
  save: (s: LauncherSettings) => playerWork.during(invoke<null>("save_launcher_settings", { settings: { ...settingsPayload(s) } })),
  openGameFolder: () => invoke<null>("open_game_folder"),
  discordEnabled: () =>
    invoke("discord_presence_enabled").then((v) => {
      if (typeof v !== "boolean") throw new Error("unexpected preference");
      return v;
    }),
  saveDiscord: (enabled: boolean) => playerWork.during(invoke<null>("save_discord_presence", { enabled })),
};
