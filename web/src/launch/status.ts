// Polling of the game status and the update progress: one refresh routine, one pending
// timer, and a sequence number so that only the latest refresh is applied.
import { defaultGameStatus, defaultProgress, isGameBusy, type GameStatus, type Polled, type UpdateProgress } from "./game";
import { keepWhenSame } from "../shared/sameJson";

export const POLL_HIDDEN_MS = 30_000;
export const POLL_ACTIVE_MS = 750;
export const POLL_IDLE_MS = 12_000;

export interface StatusSnapshot {
  game: GameStatus;
  progress: UpdateProgress;
  progressAt: number; // when this progress record came, in ms: the drawer's speed is measured against it
  lastAction: GameAction;
}

export interface StatusSource {
  // The game status and the update progress, asked for together.
  poll(): Promise<Polled>;
  hidden(): boolean;
}

// The delay before the next refresh.
export function nextDelay(hidden: boolean, busy: boolean, nativeState: string | undefined): number {
  if (hidden) return POLL_HIDDEN_MS;
  if (busy || nativeState === "STARTING") return POLL_ACTIVE_MS;
  return POLL_IDLE_MS;
}

// The game status to show after a poll: a locally shown failure stays over "STOPPED".
export function mergeGameStatus(shown: GameStatus, native: GameStatus): GameStatus {
  return shown.state === "FAILED" && native.state === "STOPPED" ? shown : native;
}

export class StatusPoller {
  private snapshot: StatusSnapshot = { game: defaultGameStatus(), progress: defaultProgress(), progressAt: Date.now(), lastAction: "launch" };
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private sequence = 0;
  private live = false;
  private busy = false;

  constructor(private readonly source: StatusSource) {}

  get = (): StatusSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  start(): void {
    this.live = true;
    void this.refresh();
  }

  stop(): void {
    this.live = false;
    this.cancelTimer();
  }

  // One check or launch at a time; while it runs the polled game status is not applied.
  get actionBusy(): boolean {
    return this.busy;
  }
  set actionBusy(value: boolean) {
    this.busy = value;
  }

  showGame(game: GameStatus): void {
    this.set({ ...this.snapshot, game });
  }

  showProgress(progress: UpdateProgress): void {
    this.set({ ...this.snapshot, progress });
  }

  rememberAction(lastAction: GameAction): void {
    this.set({ ...this.snapshot, lastAction });
  }

  async refresh(): Promise<void> {
    this.cancelTimer();
    const sequence = ++this.sequence;
    const busy = this.busy;
    let nativeState: string | undefined;
    try {
      const { game, progress } = await this.source.poll();
      if (!this.current(sequence)) return;
      nativeState = game.state;
      const next = { ...this.snapshot, progress };
      if (!busy) next.game = mergeGameStatus(this.snapshot.game, game);
      this.set(next);
    } catch {
      if (!this.current(sequence)) return;
    }
    this.timer = setTimeout(() => void this.refresh(), nextDelay(this.source.hidden(), busy, nativeState));
  }

  private current(sequence: number): boolean {
    return this.live && sequence === this.sequence;
  }

  private cancelTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  // Each part keeps its identity while equal, and nothing is announced when no part
  // changed: a poll that brings nothing new renders nothing.
  private set(next: StatusSnapshot): void {
    const now = this.snapshot;
    const game = keepWhenSame(now.game, next.game);
    const progress = keepWhenSame(now.progress, next.progress);
    if (game === now.game && progress === now.progress && next.lastAction === now.lastAction) return;
    const progressAt = progress === now.progress ? now.progressAt : Date.now();
    this.snapshot = { game, progress, progressAt, lastAction: next.lastAction };
    for (const listener of this.listeners) listener();
  }
}

export type GameAction = "check" | "launch";

export interface ActionCommands {
  prepare(): Promise<UpdateProgress>;
  start(): Promise<GameStatus>;
}

// One check or launch: shown as starting at once, polled quickly while it runs, and a
// rejection shown as a local failure with the command's own text.
export async function runAction(poller: StatusPoller, action: GameAction, commands: ActionCommands): Promise<boolean> {
  if (poller.actionBusy || isGameBusy(poller.get().game.state)) return false;
  poller.actionBusy = true;
  poller.rememberAction(action);
  poller.showGame({ ...defaultGameStatus(), state: "STARTING", message: "Проверка сборки" });
  poller.showProgress({ ...defaultProgress(), phase: "CHECKING" });
  void poller.refresh();
  try {
    if (action === "check") {
      poller.showProgress(await commands.prepare());
      poller.showGame(defaultGameStatus());
    } else {
      poller.showGame(await commands.start());
    }
  } catch (error) {
    poller.showGame({ ...defaultGameStatus(), state: "FAILED", message: String(error) });
  } finally {
    poller.actionBusy = false;
    void poller.refresh();
  }
  return true;
}
