import { memo } from "react";
import { Modal } from "../frame/Modal";
import { newsDate, type NewsItem } from "./news";
import { NewsBody } from "./NewsBody";

// One post over the page; closing it is left to the owner, which records a seen release.
export const ChangelogDialog = memo(function ChangelogDialog({ post, onClose }: { post: NewsItem | null; onClose: () => void }) {
  const kind = post?.releaseVersion ? `Обновление · ${post.releaseVersion}` : "Новости сервера";
  return (
    <Modal open={post !== null} onClose={onClose} label={post?.title ?? "Новости сервера"} className="changelog">
      {post && (
        <>
          <p className="eyebrow">{`${kind} · ${newsDate(post)}`}</p>
          <h2>{post.title}</h2>
          <NewsBody item={post} />
          <button type="button" className="primary" data-autofocus onClick={onClose}>
            Понятно, закрыть
          </button>
        </>
      )}
    </Modal>
  );
});
