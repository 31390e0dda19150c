import type { ServerStatus } from "./serverStatus";

function players(s: ServerStatus): string {
  if (s.playersOnline === null || s.playersMax === null) return "Игроки: нет данных";
  return `${s.playersOnline} / ${s.playersMax} игроков`;
}

export function ServerCard({ status }: { status: ServerStatus }) {
  const showBar = status.playersOnline !== null && status.playersMax !== null && status.playersMax > 0;
  const fill = showBar ? Math.min(100, Math.max(0, (status.playersOnline! / status.playersMax!) * 100)) : 0;
  return (
    <section className="server-card" aria-label="Статус сервера" data-state={status.state}>
      <span className={`status-light is-${status.state}`} aria-hidden="true" />
      <span className="server-caption">Сервер</span>
      <span className="server-label">{status.label}</span>
      <span className="server-ping">{status.ping === null ? "—" : `${status.ping} мс`}</span>
      <span className="server-message">{status.message}</span>
      <span className="server-players">{players(status)}</span>
      {showBar && (
        <span className="capacity" aria-hidden="true">
          <span className="capacity-fill" style={{ width: `${fill}%` }} />
        </span>
      )}
    </section>
  );
}
