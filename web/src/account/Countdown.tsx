import { useEffect, useState } from "react";
import { countdownText, secondsLeft } from "./accountChecks";

// "Код действует ещё M:SS", from the moment the code came (`from`, taken where its answer
// was handled, so rendering reads no clock), then recomputed every second until the expiry
// passes. A timer is not announced on each tick. Shown with its expiry as key, so a new
// expiry starts afresh.
export function Countdown({ expiresAt, from }: { expiresAt: string; from: number }) {
  const [left, setLeft] = useState(() => secondsLeft(expiresAt, from));
  useEffect(() => {
    const timer = setInterval(() => {
      const next = secondsLeft(expiresAt, Date.now());
      setLeft(next);
      if (next <= 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [expiresAt]);
  return (
    <p className="countdown" role="timer">
      {countdownText(left)}
    </p>
  );
}
