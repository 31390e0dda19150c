// What the root starts once at mount besides polling, the account, the news and the
// server card: the appearance, the launcher-update flag and the self-update sequence.
import { useEffect, useState } from "react";
import { accountStore } from "../account/accountStore";
import { applyAppearance, APPEARANCE_EVENT } from "../profile/appearance";
import { startSelfUpdate } from "../self-update/updater";
import { onUpdateRequired } from "../self-update/updateRequired";

// Appearance now, when the user changes, and when a view announces a change.
export function useAppearance(userName: string | null): void {
  useEffect(() => {
    const apply = () => applyAppearance(accountStore.platformUserId);
    apply();
    window.addEventListener(APPEARANCE_EVENT, apply);
    return () => window.removeEventListener(APPEARANCE_EVENT, apply);
  }, [userName]);
}

export function useUpdateRequired(): boolean {
  const [required, setRequired] = useState(false);
  useEffect(() => onUpdateRequired(setRequired), []);
  return required;
}

// Started after the root's own first requests.
export function useSelfUpdate(): void {
  useEffect(() => startSelfUpdate(), []);
}
