// The news feed: from the native side inside the launcher, straight from the backend
// outside; one bad item rejects the whole feed.
import { directFetch } from "../shared/backend";
import { insideLauncher, invoke } from "../shared/bridge";
import { isDate, isRecord, isUuid } from "../shared/checks";
import { STORAGE_KEYS, writeKey } from "../shared/storage";
import { atMostChars, firstChars } from "../shared/text";

export interface NewsItem {
  id: string;
  title: string;
  body: string;
  publishedAt: string;
  hasPhoto: boolean;
  releaseVersion: string | null;
}

export const NEWS_ERROR_TEXT = "Новости временно недоступны. Игра и вход продолжают работать.";
export const NEWS_PATH = "/api/launcher/news";
const NEWS_TIMEOUT_MS = 10_000;
const NEWS_MAX_CHARS = 1_048_576;
const MAX_ITEMS = 50;

const RELEASE_VERSION = /^\d{1,5}(\.\d{1,5}){2,3}(-[A-Za-z0-9.-]{1,32})?$/;

function checkItem(value: unknown): NewsItem {
  if (!isRecord(value)) throw new Error("item");
  const item = value;
  const ok =
    isUuid(item.id) &&
    typeof item.title === "string" &&
    atMostChars(item.title, 120) &&
    typeof item.body === "string" &&
    atMostChars(item.body, 4000) &&
    isDate(item.publishedAt) &&
    typeof item.hasPhoto === "boolean" &&
    (item.releaseVersion === null || (typeof item.releaseVersion === "string" && RELEASE_VERSION.test(item.releaseVersion)));
  if (!ok) throw new Error("item");
  return {
    id: item.id as string,
    title: item.title as string,
    body: item.body as string,
    publishedAt: item.publishedAt as string,
    hasPhoto: item.hasPhoto as boolean,
    releaseVersion: item.releaseVersion as string | null,
  };
}

export function checkFeed(value: unknown): NewsItem[] {
  if (!Array.isArray(value) || value.length > MAX_ITEMS) throw new Error("feed");
  const items = value.map(checkItem);
  if (new Set(items.map((i) => i.id.toLowerCase())).size !== items.length) throw new Error("feed");
  return items;
}

async function fetchDirect(): Promise<unknown> {
  const response = await directFetch({ method: "GET", path: NEWS_PATH, timeoutMs: NEWS_TIMEOUT_MS });
  if (response.status < 200 || response.status > 299) throw new Error("status");
  const text = await response.text();
  if (text.length > NEWS_MAX_CHARS) throw new Error("size");
  return JSON.parse(text);
}

export async function loadNews(): Promise<NewsItem[]> {
  const feed = insideLauncher() ? await invoke("launcher_news") : await fetchDirect();
  return checkFeed(feed);
}

// The home block: the first release post, then the first two others; else the first three.
export function homePosts(items: NewsItem[]): NewsItem[] {
  const release = items.find((i) => i.releaseVersion !== null);
  if (!release) return items.slice(0, 3);
  return [release, ...items.filter((i) => i !== release).slice(0, 2)];
}

export const releaseOnly = (items: NewsItem[]) => items.filter((i) => i.releaseVersion !== null);

export function category(item: NewsItem, plain = "НОВОСТИ"): string {
  return item.releaseVersion !== null ? `ОБНОВЛЕНИЕ · ${item.releaseVersion}` : plain;
}

export const newsDate = (item: NewsItem) => new Date(item.publishedAt).toLocaleDateString("ru-RU", { day: "numeric", month: "long" });

export const excerpt = (text: string, count: number) => firstChars(text, count);

export const EMPTY_BODY_TEXT = "Подробности обновления появятся позже.";
export const PHOTO_TEXT = "Пост опубликован с фотографией. Фотография доступна в Telegram-боте.";

// A closed release post is remembered as seen.
export function markSeen(item: NewsItem): void {
  if (item.releaseVersion !== null) writeKey(STORAGE_KEYS.newsSeen, item.id);
}
