import { useCallback, useEffect, useRef } from "react";

// For a view mounted once per opening of its dialog: the signal of the current mount,
// aborted when the view goes, so an answer that comes back after the dialog closed is
// dropped. Read it in handlers and effects, not while rendering.
export function useOpening(): () => AbortSignal {
  const current = useRef<AbortController | null>(null);
  useEffect(() => {
    const taken = current.current;
    const controller = taken && !taken.signal.aborted ? taken : new AbortController();
    current.current = controller;
    return () => controller.abort();
  }, []);
  // A signal asked for before the effect ran is the one the effect then keeps.
  return useCallback(() => (current.current ??= new AbortController()).signal, []);
}
