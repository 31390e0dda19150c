export function News() {
  return (
    <div className="news-page" data-slot="news-page">
      <p className="eyebrow">Лента сервера</p>
      <h1>Новости и обновления</h1>
    </div>
  );
}
