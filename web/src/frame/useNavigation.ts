// The current page and the page area's scroll offset kept per page.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { PageId } from "./pages";

export interface Navigation {
  page: PageId;
  area: RefObject<HTMLElement | null>;
  navigate: (next: PageId) => void;
}

export function useNavigation(): Navigation {
  const [page, setPage] = useState<PageId>("home");
  const current = useRef<PageId>("home");
  const offsets = useRef(new Map<PageId, number>());
  const area = useRef<HTMLElement>(null);

  // Saves the offset of the page left; the new page's is restored once its content is in
  // the page area. A frame callback could run before that content was committed.
  const navigate = useCallback((next: PageId) => {
    if (area.current) offsets.current.set(current.current, area.current.scrollTop);
    current.current = next;
    setPage(next);
  }, []);

  useLayoutEffect(() => {
    if (area.current) area.current.scrollTop = offsets.current.get(page) ?? 0;
  }, [page]);

  return { page, area, navigate };
}
