// What the root starts once at mount besides polling and the account: the appearance,
// the news, the server card, the launcher-update flag and the self-update sequence.
import { useCallback, useEffect, useState } from "react";
import { accountStore } from "../account/accountStore";
import { applyAppearance, APPEARANCE_EVENT } from "../profile/appearance";
import { startSelfUpdate } from "../self-update/updater";
import { loadNews, type NewsItem } from "../news/news";
import { checkingCard, startServerStatus, type ServerStatus } from "../home/serverStatus";
import { onUpdateRequired } from "../self-update/updateRequired";
import { useJsonState } from "../shared/useJsonState";

export interface NewsFeed {
  items: NewsItem[];
  loading: boolean;
  error: boolean;
}

// Appearance now, when the user changes, and when a view announces a change.
export function useAppearance(userName: string | null): void {
  useEffect(() => {
    const apply = () => applyAppearance(accountStore.platformUserId);
    apply();
    window.addEventListener(APPEARANCE_EVENT, apply);
    return () => window.removeEventListener(APPEARANCE_EVENT, apply);
  }, [userName]);
}

// The news now and at each reload.
export function useNews(): [NewsFeed, () => void] {
  const [news, setNews] = useState<NewsFeed>({ items: [], loading: true, error: false });
  const [reloads, setReloads] = useState(0);
  useEffect(() => {
    let live = true;
    loadNews().then(
      (items) => live && setNews({ items, loading: false, error: false }),
      () => live && setNews({ items: [], loading: false, error: true }),
    );
    return () => {
      live = false;
    };
  }, [reloads]);
  const reload = useCallback(() => {
    setNews((n) => (n.loading && !n.error ? n : { ...n, loading: true, error: false }));
    setReloads((n) => n + 1);
  }, []);
  return [news, reload];
}

// The server card; an answer equal to the shown one keeps it.
export function useServerStatus(): ServerStatus {
  const [server, setServer] = useJsonState<ServerStatus>(checkingCard);
  useEffect(() => startServerStatus(setServer), [setServer]);
  return server;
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
