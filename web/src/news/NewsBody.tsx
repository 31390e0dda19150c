import { EMPTY_BODY_TEXT, PHOTO_TEXT, type NewsItem } from "./news";

// The body of a post as the article view and the changelog dialog show it.
export function NewsBody({ item }: { item: NewsItem }) {
  return (
    <>
      <p className="news-body">{item.body || EMPTY_BODY_TEXT}</p>
      {item.hasPhoto && <p className="news-photo">{PHOTO_TEXT}</p>}
    </>
  );
}
