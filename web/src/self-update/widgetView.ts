// What the self-update widget shows, from the updater's state.
import type { SelfUpdateState } from "./selfUpdater";
import { isRequired } from "./updateChecks";
import { TEXTS } from "./updateTexts";

export interface WidgetView {
  primary: { label: string; disabled: boolean } | null;
  summary: string;
  retry: string | null; // the expanded block's install button, with an available update
}

export function widgetView(s: SelfUpdateState): WidgetView {
  const available = s.status?.available === true;
  const waitingLabel = s.held ? TEXTS.primaryHeld : TEXTS.primaryWaiting;
  const primaryLabel = s.waiting ? waitingLabel : s.busy ? TEXTS.primaryBusy : TEXTS.primary;
  const summary = s.busy ? TEXTS.summaryBusy : available ? TEXTS.summaryAvailable : s.error ? TEXTS.summaryError : TEXTS.summaryIdle;
  const retry = s.waiting ? (s.held ? TEXTS.primaryHeld : TEXTS.retryWaiting) : s.downloaded ? TEXTS.retryDownloaded : TEXTS.retry;
  return {
    primary: isRequired(s.status) ? { label: primaryLabel, disabled: s.busy || s.waiting } : null,
    summary,
    retry: available ? retry : null,
  };
}
