// The short survey after a long game: its answers and the loop that asks whether one is due.
import { invoke } from "../shared/bridge";
import { isRecord } from "../shared/checks";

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

// Asks at once and every 15 s (not while the document is hidden) until stopped; `open`
// runs when a survey is due.
export function startSurveyLoop(open: () => void, hidden: () => boolean = () => document.hidden): () => void {
  let live = true;
  const ask = async () => {
    if (hidden()) return;
    try {
      if ((await surveyAvailable()) && live) open();
    } catch {
      // Asked again on the next round.
    }
  };
  void ask();
  const timer = setInterval(() => void ask(), SURVEY_POLL_MS);
  return () => {
    live = false;
    clearInterval(timer);
  };
}
