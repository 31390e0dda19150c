// The launcher's own update, driven from the page: build information, the ready
// confirmation of a fresh install, the check, the download and, once the game has
// ended, the install (which quits the launcher and starts its new version).
import { invoke } from "../shared/bridge";
import { isRecord } from "../shared/checks";
import { game, type GameStatus } from "../launch/game";

export const TEXTS = {
  label: "Обновление Launcher",
  confirmFailed: "Не удалось подтвердить обновление; рабочая версия сохранена",
  downloading: "Автообновление: скачиваем и проверяем Launcher…",
  closeGame: "Закройте Minecraft — Launcher обновится автоматически.",
  // The player's work under way on this page (a sign-in, a registration, a settings save)
  // would be lost to the restart.
  finishWork: "Завершите вход, регистрацию или сохранение настроек — Launcher обновится автоматически.",
  installing: "Устанавливаем Launcher. Он автоматически откроется снова…",
  primaryWaiting: "Ожидаем выхода из игры",
  primaryHeld: "Ожидаем завершения входа или сохранения",
  primaryBusy: "Обновление лаунчера…",
  primary: "Обновить лаунчер",
  summaryPrefix: "Launcher ",
  summaryBusy: "Обновляем…",
  summaryAvailable: "Доступно обновление",
  summaryError: "Нет связи",
  summaryIdle: "О приложении",
  buildPrefix: "Сборка ",
  retryWaiting: "Ожидаем закрытия Minecraft",
  retryDownloaded: "Повторить установку",
  retry: "Повторить автообновление",
  check: "Проверить Launcher",
  hide: "Скрыть",
  // Page-side failures (an answer of the wrong shape) carry no text of their own.
  checkFailed: "Ошибка проверки обновления",
  failed: "Ошибка обновления",
} as const;

export const WAIT_RETRY_MS = 2_000;

export interface BuildInfo {
  version: string;
  buildId: string;
}

export interface UpdateCheck {
  available: boolean;
  version: string;
  mandatory: boolean;
  automatic: boolean;
  message: string;
}

export interface SelfUpdateCommands {
  buildInfo(): Promise<BuildInfo>;
  ready(): Promise<unknown>;
  check(): Promise<UpdateCheck>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
  gameStatus(): Promise<GameStatus>;
}

export interface SelfUpdateState {
  info: BuildInfo | null;
  status: UpdateCheck | null;
  message: string;
  busy: boolean;
  downloaded: boolean;
  waiting: boolean;
  held: boolean; // waiting for the player's work on this page rather than for the game
  error: boolean;
  expanded: boolean;
}

export const initialState = (): SelfUpdateState => ({
  info: null,
  status: null,
  message: "",
  busy: false,
  downloaded: false,
  waiting: false,
  held: false,
  error: false,
  expanded: false,
});

export const isRequired = (status: UpdateCheck | null): boolean => status !== null && status.available && status.mandatory;

export function checkBuildInfo(value: unknown): BuildInfo {
  if (!isRecord(value) || typeof value.version !== "string" || typeof value.buildId !== "string") throw TEXTS.confirmFailed;
  return { version: value.version, buildId: value.buildId };
}

export function checkUpdateCheck(value: unknown): UpdateCheck {
  const v = isRecord(value) ? value : {};
  const ok =
    typeof v.available === "boolean" &&
    typeof v.version === "string" &&
    typeof v.mandatory === "boolean" &&
    typeof v.automatic === "boolean" &&
    typeof v.message === "string";
  if (!ok) throw TEXTS.checkFailed;
  return {
    available: v.available as boolean,
    version: v.version as string,
    mandatory: v.mandatory as boolean,
    automatic: v.automatic as boolean,
    message: v.message as string,
  };
}

export const nativeCommands: SelfUpdateCommands = {
  buildInfo: () => invoke("launcher_build_info").then(checkBuildInfo),
  ready: () => invoke("launcher_update_ready"),
  check: () => invoke("launcher_update_check").then(checkUpdateCheck),
  download: () => invoke("launcher_update_download"),
  install: () => invoke("launcher_update_install"),
  gameStatus: game.status,
};

// Native rejections carry their text; anything else failed on this page.
const reason = (error: unknown, fallback: string): string => (typeof error === "string" ? error : fallback);

const gameBusy = (status: GameStatus) => status.state === "RUNNING" || status.state === "STARTING";

export class SelfUpdater {
  private state = initialState();
  private listeners = new Set<() => void>();
  private started = false;
  private running = false; // one update step at a time: check, install or a wait retry
  private retryTimer: ReturnType<typeof setInterval> | undefined;
  private holds = 0;

  constructor(
    private readonly commands: SelfUpdateCommands,
    private readonly reportRequired: (required: boolean) => void,
  ) {}

  get = (): SelfUpdateState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Once per page load: build information, the ready confirmation, then the check.
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      this.patch({ info: await this.commands.buildInfo() });
      await this.commands.ready();
    } catch {
      this.patch({ error: true, expanded: true, message: TEXTS.confirmFailed });
      return;
    }
    await this.check();
  }

  check(): Promise<void> {
    return this.step(async () => {
      if (await this.checkBody()) await this.installBody();
    });
  }

  // The buttons: the error is cleared and the install tried again.
  retryInstall(): Promise<void> {
    if (this.running) return Promise.resolve();
    this.patch({ error: false });
    return this.step(() => this.installBody());
  }

  // Holds the install back while the returned function has not been called.
  hold(): () => void {
    this.holds += 1;
    let held = true;
    return () => {
      if (held) this.holds -= 1;
      held = false;
    };
  }

  toggle(): void {
    this.patch({ expanded: !this.state.expanded });
  }

  collapse(): void {
    this.patch({ expanded: false });
  }

  // True when the install should follow at once.
  private async checkBody(): Promise<boolean> {
    let status: UpdateCheck;
    try {
      status = await this.commands.check();
    } catch (error) {
      this.patch({ error: true, expanded: true, message: reason(error, TEXTS.checkFailed) });
      return false;
    }
    // A check that got its answer had a connection: an earlier failure no longer shows.
    this.patch({
      status,
      message: status.message,
      downloaded: false,
      error: false,
      expanded: this.state.expanded || status.available,
    });
    this.setWaiting(false);
    this.reportRequired(isRequired(status));
    return status.available && status.automatic !== false;
  }

  private async installBody(): Promise<void> {
    try {
      if (!this.state.downloaded) {
        this.patch({ message: TEXTS.downloading });
        await this.commands.download();
        this.patch({ downloaded: true });
      }
      if (this.holds > 0) {
        this.patch({ message: TEXTS.finishWork, held: true });
        this.setWaiting(true);
        return;
      }
      if (gameBusy(await this.commands.gameStatus())) {
        this.patch({ message: TEXTS.closeGame, held: false });
        this.setWaiting(true);
        return;
      }
      this.setWaiting(false);
      this.patch({ message: TEXTS.installing });
      await this.commands.install();
    } catch (error) {
      this.setWaiting(false);
      this.patch({ error: true, expanded: true, message: reason(error, TEXTS.failed) });
      this.reportRequired(isRequired(this.state.status));
    }
  }

  private async step(body: () => Promise<void>): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.patch({ busy: true });
    try {
      await body();
    } finally {
      this.running = false;
      this.patch({ busy: false });
    }
  }

  // While waiting for the game to end the install is tried again every 2 s; a retry
  // that finds a step running is skipped.
  private setWaiting(waiting: boolean): void {
    if (waiting !== this.state.waiting) this.patch(waiting ? { waiting } : { waiting, held: false });
    if (waiting && this.retryTimer === undefined) {
      this.retryTimer = setInterval(() => {
        if (!this.running) void this.step(() => this.installBody());
      }, WAIT_RETRY_MS);
    } else if (!waiting && this.retryTimer !== undefined) {
      clearInterval(this.retryTimer);
      this.retryTimer = undefined;
    }
  }

  private patch(change: Partial<SelfUpdateState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }
}

export interface WidgetView {
  primary: { label: string; disabled: boolean } | null;
  summary: string;
  retry: string | null; // the expanded block's install button, with an available update
}

export function widgetView(s: SelfUpdateState): WidgetView {
  const available = s.status?.available === true;
  const waitingLabel = s.held ? TEXTS.primaryHeld : TEXTS.primaryWaiting;
  const primaryLabel = s.waiting ? waitingLabel : s.busy ? TEXTS.primaryBusy : TEXTS.primary;
  const summary = s.busy ? TEXTS.summaryBusy : available ? TEXTS.summaryAvailable : s.error ? TEXTS.summaryError : TEXTS.summaryIdle;
  const retry = s.waiting ? (s.held ? TEXTS.primaryHeld : TEXTS.retryWaiting) : s.downloaded ? TEXTS.retryDownloaded : TEXTS.retry;
  return {
    primary: isRequired(s.status) ? { label: primaryLabel, disabled: s.busy || s.waiting } : null,
    summary,
    retry: available ? retry : null,
  };
}
