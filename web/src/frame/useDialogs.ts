// Which dialogs are open; the functions that open and close them keep their identity.
import { useMemo, useState } from "react";

export type Dialog = "signIn" | "registration" | "profileEditor" | "settings" | "progress";

const ALL_CLOSED: Record<Dialog, boolean> = {
  signIn: false,
  registration: false,
  profileEditor: false,
  settings: false,
  progress: false,
};

export interface DialogSwitches {
  open: (name: Dialog) => void;
  close: (name: Dialog) => void;
  // Closes `from` and opens `to` in one change (the sign-in and registration links).
  swap: (from: Dialog, to: Dialog) => void;
  closeSignIn: () => void; // after a sign-in: sign-in and registration both close
}

export function useDialogs(): [Record<Dialog, boolean>, DialogSwitches] {
  const [dialogs, setDialogs] = useState(ALL_CLOSED);
  const switches = useMemo<DialogSwitches>(() => {
    const set = (changes: Partial<Record<Dialog, boolean>>) =>
      setDialogs((d) => (Object.entries(changes).every(([k, v]) => d[k as Dialog] === v) ? d : { ...d, ...changes }));
    return {
      open: (name) => set({ [name]: true }),
      close: (name) => set({ [name]: false }),
      swap: (from, to) => set({ [from]: false, [to]: true }),
      closeSignIn: () => set({ signIn: false, registration: false }),
    };
  }, []);
  return [dialogs, switches];
}
