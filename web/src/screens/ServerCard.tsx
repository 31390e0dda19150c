import type { ServerStatus } from "../serverStatus";

export function ServerCard({ status }: { status: ServerStatus }) {
  return (
    <section className="server-card" aria-label="Статус сервера" data-state={status.state}>
      <span className={`status-light is-${status.state}`} aria-hidden="true" />
      <span className="server-caption">Сервер</span>
      <span className="server-label">{status.label}</span>
      <span className="server-message">{status.message}</span>
    </section>
  );
}
