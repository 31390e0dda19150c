import { Download } from "lucide-react";
import { useSyncExternalStore } from "react";
import { shellMarker } from "../shared/bridge";
import { TEXTS } from "./updateTexts";
import { widgetView } from "./widgetView";
import { updater } from "./updater";
import "./selfUpdate.css";

export function SelfUpdateWidget() {
  const inside = shellMarker();
  const state = useSyncExternalStore(updater.subscribe, updater.get);

  if (!inside || !state.info) return null;
  const view = widgetView(state);
  return (
    <section className="self-update" aria-label={TEXTS.label} data-error={state.error} data-expanded={state.expanded}>
      {view.primary && (
        <button
          type="button"
          className="primary self-update-primary"
          disabled={view.primary.disabled}
          onClick={() => void updater.retryInstall()}
        >
          <Download size={16} aria-hidden="true" />
          {view.primary.label}
        </button>
      )}
      <button type="button" className="self-update-summary" aria-expanded={state.expanded} onClick={() => updater.toggle()}>
        <span className="self-update-light" data-busy={state.busy} data-error={state.error} data-available={view.retry !== null} aria-hidden="true" />
        <span className="self-update-version">
          {TEXTS.summaryPrefix}
          {state.info.version}
        </span>
        <span className="self-update-summary-text">{view.summary}</span>
      </button>
      {state.expanded && (
        <div className="self-update-panel">
          <span className="self-update-build">
            {TEXTS.buildPrefix}
            {state.info.buildId}
          </span>
          <p className="self-update-message" role={state.error ? "alert" : "status"}>
            {state.message}
          </p>
          <div className="self-update-actions">
            {view.retry !== null ? (
              <button type="button" className="self-update-button" onClick={() => void updater.retryInstall()}>
                {view.retry}
              </button>
            ) : (
              <button type="button" className="self-update-button" disabled={state.busy} onClick={() => void updater.check()}>
                {TEXTS.check}
              </button>
            )}
            <button type="button" className="self-update-button" onClick={() => updater.collapse()}>
              {TEXTS.hide}
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
