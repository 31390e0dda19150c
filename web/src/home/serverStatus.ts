// The server card's data: asked at once, then 15 s after each answer (60 s when the
// document is hidden at that moment); a rejection shows the fallback card.
import { insideLauncher, invoke } from "../shared/bridge";
import { isCount } from "../shared/checks";
import { poll } from "../shared/poll";

export interface ServerStatus {
  state: "online" | "offline" | "unknown";
  label: string;
  playersOnline: number | null;
  playersMax: number | null;
  ping: number | null;
  message: string;
}

export const SERVER_POLL_MS = 15_000;
export const SERVER_POLL_HIDDEN_MS = 60_000;

function card(label: string): ServerStatus {
  return { state: "unknown", label, playersOnline: null, playersMax: null, ping: null, message: "Альфа тестирование" };
}

export const checkingCard = () => card("Проверяем сервер…");
export const fallbackCard = () => card("Нет связи с сервером");
export const outsideCard = () => card("Статус доступен в Launcher");

const count = (v: unknown) => v === null || isCount(v);

// An answer of another shape counts as a failed ask.
export function checkServerStatus(value: unknown): ServerStatus {
  const v = (value ?? {}) as Record<string, unknown>;
  const ok =
    typeof value === "object" &&
    value !== null &&
    (v.state === "online" || v.state === "offline" || v.state === "unknown") &&
    typeof v.label === "string" &&
    typeof v.message === "string" &&
    count(v.playersOnline) &&
    count(v.playersMax) &&
    count(v.ping);
  if (!ok) throw new Error("invalid server status");
  return {
    state: v.state as ServerStatus["state"],
    label: v.label as string,
    playersOnline: v.playersOnline as number | null,
    playersMax: v.playersMax as number | null,
    ping: v.ping as number | null,
    message: v.message as string,
  };
}

// Starts the loop; the returned function ends it.
export function startServerStatus(show: (status: ServerStatus) => void): () => void {
  if (!insideLauncher()) {
    show(outsideCard());
    return () => undefined;
  }
  const stop = new AbortController();
  poll(
    async () => checkServerStatus(await invoke("server_status")),
    (outcome) => {
      show(outcome.ok ? outcome.value : fallbackCard());
      return document.hidden ? SERVER_POLL_HIDDEN_MS : SERVER_POLL_MS;
    },
    stop.signal,
  );
  return () => stop.abort();
}
