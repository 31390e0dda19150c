import { memo, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { ArrowLeft, RefreshCw } from "lucide-react";
import { category, excerpt, newsDate, NEWS_ERROR_TEXT, releaseOnly, type NewsItem } from "./news";
import { NewsBody } from "./NewsBody";

export interface NewsState {
  items: NewsItem[];
  loading: boolean;
  error: boolean;
}

interface NewsProps {
  news: NewsState;
  scrollAreaRef: RefObject<HTMLElement | null>;
  onHome: () => void;
  onReload: () => void;
}

type Filter = "all" | "changelog";

function Article({ item, onBack }: { item: NewsItem; onBack: () => void }) {
  return (
    <article className="news-article">
      <button type="button" className="link back" data-article-back onClick={onBack}>
        <ArrowLeft size={16} aria-hidden="true" /> Назад к новостям
      </button>
      <p className="eyebrow">
        {category(item, "ОБЪЯВЛЕНИЕ")} · {newsDate(item)}
      </p>
      <h2>{item.title}</h2>
      <NewsBody item={item} />
    </article>
  );
}

export const News = memo(function News({ news, scrollAreaRef, onHome, onReload }: NewsProps) {
  const [filter, setFilter] = useState<Filter>("all");
  const [open, setOpen] = useState<NewsItem | null>(null);
  const saved = useRef<{ offset: number; id: string } | null>(null);
  const root = useRef<HTMLDivElement>(null);

  // Opening moves to the top and to the back button; going back restores both ends. Only
  // opening and closing run this, never a render of the page above.
  useLayoutEffect(() => {
    const area = scrollAreaRef.current;
    if (open) {
      if (area) area.scrollTop = 0;
      root.current?.querySelector<HTMLElement>("[data-article-back]")?.focus();
    } else if (saved.current) {
      if (area) area.scrollTop = saved.current.offset;
      root.current?.querySelector<HTMLElement>(`[data-post="${saved.current.id}"]`)?.focus();
      saved.current = null;
    }
  }, [open, scrollAreaRef]);

  const show = (item: NewsItem) => {
    saved.current = { offset: scrollAreaRef.current?.scrollTop ?? 0, id: item.id };
    setOpen(item);
  };

  const items = filter === "changelog" ? releaseOnly(news.items) : news.items;
  return (
    <div className="news-page" ref={root}>
      {open ? (
        <Article item={open} onBack={() => setOpen(null)} />
      ) : (
        <>
          <button type="button" className="link back" onClick={onHome}>
            <ArrowLeft size={16} aria-hidden="true" /> На главную
          </button>
          <p className="eyebrow">Лента сервера</p>
          <h1>Новости и обновления</h1>
          <div className="news-tools">
            <div className="news-filter">
              <button type="button" aria-pressed={filter === "all"} onClick={() => setFilter("all")}>
                Все новости
              </button>
              <button type="button" aria-pressed={filter === "changelog"} onClick={() => setFilter("changelog")}>
                Changelog
              </button>
            </div>
            <button type="button" onClick={onReload} disabled={news.loading}>
              <RefreshCw size={14} aria-hidden="true" /> Обновить новости
            </button>
          </div>
          {news.loading && <p>Загружаем публикации…</p>}
          {!news.loading && news.error && (
            <div className="news-error">
              <p>{NEWS_ERROR_TEXT}</p>
              <button type="button" onClick={onReload}>
                Повторить
              </button>
            </div>
          )}
          {!news.loading && !news.error && items.length === 0 && <p>Публикаций пока нет.</p>}
          {!news.loading && !news.error && items.length > 0 && (
            <ul className="news-list">
              {items.map((item) => (
                <li key={item.id}>
                  <button type="button" className="news-entry" data-post={item.id} onClick={() => show(item)}>
                    <span className="eyebrow">{category(item)}</span>
                    <span className="news-title">{item.title}</span>
                    <span className="news-excerpt">{excerpt(item.body, 180)}</span>
                    <span className="news-date">{newsDate(item)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
});
