// The short survey after a long game: its answers and the loop that asks whether one is due.
import { invoke } from "../shared/bridge";
import { isRecord } from "../shared/checks";
import { poll } from "../shared/poll";

export const REASONS = [
  { code: "GOOD", label: "Всё хорошо" },
  { code: "LAGS", label: "Лаги или ошибки" },
  { code: "CONFUSING", label: "Не понял, что делать" },
  { code: "NO_GOAL", label: "Не нашёл занятие" },
  { code: "OTHER", label: "Другое" },
] as const;

export const INTERESTS = [
  { code: "BUILD", label: "Строительство" },
  { code: "CITY", label: "Город" },
  { code: "INDUSTRY", label: "Производство" },
  { code: "TRADE", label: "Торговлю" },
  { code: "RAIL", label: "Железные дороги" },
  { code: "SOCIAL", label: "Общение" },
] as const;

export const SKIP = "SKIP";
export const SURVEY_POLL_MS = 15_000;
export const SEND_ERROR = "Не удалось сохранить ответ. Можно закрыть окно.";

export const feedback = (reason: string | null, interest: string | null) =>
  invoke<null>("telemetry_feedback", { reason: reason ?? SKIP, interest: interest ?? SKIP });

async function surveyAvailable(): Promise<boolean> {
  const answer = await invoke("telemetry_survey");
  return isRecord(answer) && answer.available === true;
}

// Asks at once and 15 s after each answer (not while the document is hidden) until
// stopped; `offer` runs when a survey is due.
export function startSurveyLoop(offer: () => void, hidden: () => boolean = () => document.hidden): () => void {
  const stop = new AbortController();
  poll(
    async () => !hidden() && (await surveyAvailable()),
    (outcome) => {
      if (outcome.ok && outcome.value) offer();
      return SURVEY_POLL_MS; // a failure is asked again on the next round
    },
    stop.signal,
  );
  return () => stop.abort();
}

const TYPED = new Set(["text", "password", "search", "email", "url", "tel", "number"]);

// A due survey opens over no other dialog and never takes the focus from a field the
// player is typing in: it waits for a later round.
export function mayOffer(openDialogs: number, focused: Element | null): boolean {
  if (openDialogs > 0) return false;
  if (focused instanceof HTMLTextAreaElement || (focused instanceof HTMLElement && focused.isContentEditable)) return false;
  return !(focused instanceof HTMLInputElement && TYPED.has(focused.type));
}
