// The current page and the page area's scroll offset kept per page.
import { useCallback, useRef, useState, type RefObject } from "react";
import type { PageId } from "../pages";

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

  // Saves the offset of the page left and restores the new page's on the next frame.
  const navigate = useCallback((next: PageId) => {
    if (area.current) offsets.current.set(current.current, area.current.scrollTop);
    current.current = next;
    setPage(next);
    requestAnimationFrame(() => {
      if (area.current) area.current.scrollTop = offsets.current.get(next) ?? 0;
    });
  }, []);

  return { page, area, navigate };
}
