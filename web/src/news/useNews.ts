// The news feed the root shows on the home and news pages: loaded now and at each reload.
import { useCallback, useEffect, useState } from "react";
import { loadNews, type NewsItem } from "./news";

export interface NewsFeed {
  items: NewsItem[];
  loading: boolean;
  error: boolean;
}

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
