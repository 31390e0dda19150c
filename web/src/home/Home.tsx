import { memo } from "react";
import { ChevronRight } from "lucide-react";
import { category, excerpt, homePosts, newsDate, NEWS_ERROR_TEXT, type NewsItem } from "../news/news";
import type { ServerStatus } from "./serverStatus";
import { Avatar } from "../profile/Avatar";
import { ServerCard } from "./ServerCard";

interface HomeProps {
  signedIn: boolean;
  displayName: string;
  initials: string;
  skinData?: string;
  city: string;
  server: ServerStatus;
  news: { items: NewsItem[]; loading: boolean; error: boolean };
  onProfile: () => void;
  onRegister: () => void;
  onAllNews: () => void;
  onPost: (post: NewsItem) => void;
}

export const Home = memo(function Home({ signedIn, displayName, initials, skinData, city, server, news, onProfile, onRegister, onAllNews, onPost }: HomeProps) {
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
            <Avatar skinData={skinData} initials={initials} />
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
      <section className="home-news">
        <div className="home-news-head">
          <p className="eyebrow">Лента сервера</p>
          <button type="button" className="link" onClick={onAllNews}>
            Все новости
          </button>
        </div>
        {news.loading && <p>Загружаем новости…</p>}
        {!news.loading && news.error && <p className="news-error">{NEWS_ERROR_TEXT}</p>}
        {!news.loading && !news.error && news.items.length === 0 && <p>Здесь появятся публикации команды сервера.</p>}
        {!news.loading && !news.error && news.items.length > 0 && (
          <div className="news-cards">
            {homePosts(news.items).map((item) => (
              <button key={item.id} type="button" className="news-card" onClick={() => onPost(item)}>
                <span className="eyebrow">{category(item)}</span>
                <span className="news-date">{newsDate(item)}</span>
                <span className="news-title">{item.title}</span>
                <span className="news-excerpt">{excerpt(item.body, 150)}</span>
              </button>
            ))}
          </div>
        )}
      </section>
    </div>
  );
});
