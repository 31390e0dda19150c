import { useEffect, useState } from "react";
import { countdownText, secondsLeft } from "./accountChecks";

// "Код действует ещё M:SS", recomputed every second until the expiry passes. A timer is
// not announced on each tick. Shown with its expiry as key, so a new expiry starts afresh.
export function Countdown({ expiresAt }: { expiresAt: string }) {
  const [left, setLeft] = useState(() => secondsLeft(expiresAt, Date.now()));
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
