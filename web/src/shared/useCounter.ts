import { useState } from "react";

// A count kept for the component's life: each call gives the next number. It tells one
// opening of a dialog from the next, so an answer meant for an earlier one is dropped.
export function useCounter(): () => number {
  const [next] = useState(() => {
    let count = 0;
    return () => ++count;
  });
  return next;
}
