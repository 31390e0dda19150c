// The player's work under way on this page that a launcher restart would throw away: a
// registration or a sign-in in progress, a settings save not yet answered, edits not yet
// saved. The features mark their work here; the launcher's own update reads it before it
// installs, so neither reaches into the other.
import { useEffect } from "react";

export class WorkUnderWay {
  private count = 0;

  // Marks one piece of work as begun; the returned function ends it, once.
  begin(): () => void {
    this.count += 1;
    let open = true;
    return () => {
      if (open) this.count -= 1;
      open = false;
    };
  }

  // Work that lasts as long as `work` is unsettled, whatever view started it.
  during<T>(work: Promise<T>): Promise<T> {
    const end = this.begin();
    return work.finally(end);
  }

  underWay = (): boolean => this.count > 0;
}

export const playerWork = new WorkUnderWay();

// While `active`, the calling view's work counts as under way; it ends when the view goes.
export function useWorkUnderWay(active: boolean): void {
  useEffect(() => (active ? playerWork.begin() : undefined), [active]);
}
