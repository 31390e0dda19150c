// The page's one loop for "ask now, then again after a pause": each ask's answer (or its
// failure) picks the pause before the next ask, or null to stop. An abort ends the loop,
// and an answer still under way then changes nothing. The first ask waits `firstDelay`.
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

export function poll<T>(
  ask: (signal: AbortSignal) => Promise<T>,
  next: (outcome: Outcome<T>) => number | null,
  signal: AbortSignal,
  firstDelay = 0,
): void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  signal.addEventListener("abort", () => clearTimeout(timer), { once: true });
  const run = async () => {
    let outcome: Outcome<T>;
    try {
      outcome = { ok: true, value: await ask(signal) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    if (signal.aborted) return;
    const delay = next(outcome);
    if (delay !== null && !signal.aborted) timer = setTimeout(() => void run(), delay);
  };
  if (signal.aborted) return;
  if (firstDelay > 0) timer = setTimeout(() => void run(), firstDelay);
  else void run();
}
