// The page's one self-updater: its sequence runs once per page load, and its waits outlive
// any remount of the bar. It holds its install while the player's work is under way.
import { shellMarker } from "../shared/bridge";
import { playerWork } from "../shared/work";
import { SelfUpdater } from "./selfUpdater";
import { nativeCommands } from "./updateCommands";
import { reportUpdateRequired } from "./updateRequired";

export const updater = new SelfUpdater(nativeCommands, reportUpdateRequired, playerWork.underWay);

// The root view starts the sequence after its own first requests; only inside the launcher.
export function startSelfUpdate(): void {
  if (shellMarker()) void updater.start();
}
