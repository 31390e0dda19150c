// The polled game status and update progress: one poller for the page, started by the
// root, and read by each view for just what it shows.
import { useEffect, useSyncExternalStore } from "react";
import { GAME_JOB_EVENT, listen } from "../shared/bridge";
import { checkGameStatus, game, isGameBusy, type GameStatus } from "./game";
import { StatusPoller, type StatusSnapshot } from "./status";

export const poller = new StatusPoller({
  poll: game.polled,
  hidden: () => document.hidden,
});

// The whole snapshot: it changes only when some part of it did.
export function useStatus(): StatusSnapshot {
  return useSyncExternalStore(poller.subscribe, poller.get);
}

const gameBusy = () => isGameBusy(poller.get().game.state);

// Whether a game is starting or running: a progress tick leaves it alone.
export function useGameBusy(): boolean {
  return useSyncExternalStore(poller.subscribe, gameBusy);
}

// Polls while `inside`; a refresh also runs on focus, on a visibility change and on each
// `game-job` event, whose payload is shown first.
export function useStatusPolling(inside: boolean): void {
  useEffect(() => {
    if (!inside) return;
    poller.start();
    const refresh = () => void poller.refresh();
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    let live = true;
    let stop: (() => Promise<void>) | undefined;
    listen<GameStatus>(GAME_JOB_EVENT, (event) => {
      try {
        poller.showGame(checkGameStatus(event.payload));
      } catch {
        // A payload of another shape is not shown; the refresh below still runs.
      }
      void poller.refresh();
    }).then(
      (unlisten) => (live ? (stop = unlisten) : void unlisten().catch(() => undefined)),
      () => undefined,
    );
    return () => {
      live = false;
      poller.stop();
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
      void stop?.().catch(() => undefined);
    };
  }, [inside]);
}
