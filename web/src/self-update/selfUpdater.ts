// The launcher's own update, driven from the page: build information, the ready
// confirmation of a fresh install, the check, the download and, once the game has ended
// and no work of the player's is under way, the install (which quits the launcher and
// starts its new version).
import { isGameBusy } from "../launch/game";
import { poll } from "../shared/poll";
import { isRequired, type BuildInfo, type UpdateCheck } from "./updateChecks";
import type { SelfUpdateCommands } from "./updateCommands";
import { TEXTS, WAIT_RETRY_MS } from "./updateTexts";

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

// Native rejections carry their text; anything else failed on this page.
const reason = (error: unknown, fallback: string): string => (typeof error === "string" ? error : fallback);

export class SelfUpdater {
  private state = initialState();
  private listeners = new Set<() => void>();
  private started = false;
  private running = false; // one update step at a time: check, install or a wait retry
  private retry: AbortController | undefined; // the wait's attempts, every 2 s

  constructor(
    private readonly commands: SelfUpdateCommands,
    private readonly reportRequired: (required: boolean) => void,
    // Whether the player's work on this page would be lost to the restart.
    private readonly workUnderWay: () => boolean = () => false,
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
      if (this.workUnderWay()) {
        this.patch({ message: TEXTS.finishWork, held: true });
        this.setWaiting(true);
        return;
      }
      if (isGameBusy((await this.commands.gameStatus()).state)) {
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

  // While waiting (for the game or for the player's work) the install is tried again 2 s
  // after each attempt; an attempt that finds a step running is skipped.
  private setWaiting(waiting: boolean): void {
    if (waiting !== this.state.waiting) this.patch(waiting ? { waiting } : { waiting, held: false });
    if (waiting && this.retry === undefined) {
      const retry = new AbortController();
      this.retry = retry;
      poll(
        () => (this.running ? Promise.resolve() : this.step(() => this.installBody())),
        () => WAIT_RETRY_MS,
        retry.signal,
        WAIT_RETRY_MS,
      );
    } else if (!waiting && this.retry !== undefined) {
      this.retry.abort();
      this.retry = undefined;
    }
  }

  private patch(change: Partial<SelfUpdateState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }
}
