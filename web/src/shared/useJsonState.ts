// State for answers that are refreshed on a timer: a new value equal to the last one
// schedules nothing, so an unchanged refresh renders nothing (not even the owner).
import { useCallback, useRef, useState } from "react";
import { sameJson } from "./sameJson";

export function useJsonState<T>(initial: T | (() => T)): [T, (next: T) => void] {
  const [value, setValue] = useState(initial);
  const last = useRef(value);
  const set = useCallback((next: T) => {
    if (sameJson(last.current, next)) return;
    last.current = next;
    setValue(next);
  }, []);
  return [value, set];
}
