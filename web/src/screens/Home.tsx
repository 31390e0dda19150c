import { ChevronRight } from "lucide-react";
import { NEWS_ERROR_TEXT, type NewsItem } from "../news";
import type { ServerStatus } from "../serverStatus";
import { ServerCard } from "./ServerCard";

interface HomeProps {
  signedIn: boolean;
  displayName: string;
  initials: string;
  city: string;
  server: ServerStatus;
  news: { items: NewsItem[]; loading: boolean; error: boolean };
  onProfile: () => void;
  onRegister: () => void;
}

export function Home({ signedIn, displayName, initials, city, server, news, onProfile, onRegister }: HomeProps) {
  return (
    <div className="home">
      <section className="cover">
        <p className="eyebrow">
          Minecraft 1.21.1 <span aria-hidden="true">·</span> Create · Alpha
        </p>
        <h1>{signedIn ? "Мой сервер" : "BRANTOVER"}</h1>
        <p className="cover-text">
          {signedIn ? `С возвращением, ${displayName}` : "Города, промышленность и железные дороги в мире игроков."}
        </p>
      </section>
      <div className="home-row">
        <ServerCard status={server} />
        {signedIn ? (
          <button type="button" className="identity" onClick={onProfile}>
            <span className="avatar" aria-hidden="true">
              {initials}
            </span>
            <span className="identity-text">
              <span className="identity-name">{displayName}</span>
              <span className="identity-city">{city}</span>
            </span>
            <ChevronRight size={16} aria-hidden="true" />
          </button>
        ) : (
          <section className="first-visit">
            <h2>Первый визит</h2>
            <p>Для регистрации понадобится альфа-ключ и Telegram.</p>
            <button type="button" className="primary" onClick={onRegister}>
              Создать аккаунт →
            </button>
          </section>
        )}
      </div>
      <section className="home-news" data-slot="home-news">
        <p className="eyebrow">Лента сервера</p>
        {news.loading && <p>Загружаем новости…</p>}
        {!news.loading && news.error && <p className="news-error">{NEWS_ERROR_TEXT}</p>}
        {!news.loading && !news.error && news.items.length === 0 && <p>Здесь появятся публикации команды сервера.</p>}
        {!news.loading &&
          news.items.slice(0, 3).map((item) => (
            <article key={item.id} className="news-card">
              {item.title}
            </article>
          ))}
      </section>
    </div>
  );
}
