import { useCallback, useRef } from "react";

// A command that a press sends once while its last send is under way, so a double click
// opens one window, not two. A press dropped that way settles at once with nothing.
export function useOneAtATime(): (send: () => Promise<unknown>) => Promise<void> {
  const underWay = useRef(false);
  return useCallback(async (send: () => Promise<unknown>) => {
    if (underWay.current) return;
    underWay.current = true;
    try {
      await send();
    } finally {
      underWay.current = false;
    }
  }, []);
}
