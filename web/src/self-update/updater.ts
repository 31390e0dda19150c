// The page's one self-updater: its sequence runs once per page load, and its waits outlive
// any remount of the bar.
import { useEffect } from "react";
import { shellMarker } from "../shared/bridge";
import { nativeCommands, SelfUpdater } from "./selfUpdate";
import { reportUpdateRequired } from "./updateRequired";

export const updater = new SelfUpdater(nativeCommands, reportUpdateRequired);

// The root view starts the sequence after its own first requests; only inside the launcher.
export function startSelfUpdate(): void {
  if (shellMarker()) void updater.start();
}

// While `active`, the player's work on this page holds the launcher's install back.
export function useUpdateHold(active: boolean): void {
  useEffect(() => (active ? updater.hold() : undefined), [active]);
}
