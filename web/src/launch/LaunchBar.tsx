import { Download, ListChecks, LogIn, Play, RefreshCw } from "lucide-react";
import { memo, type ReactNode } from "react";
import { useStatus } from "./useStatus";
import { launchView, PROGRESS_LABEL, type LaunchIcon } from "./launch";
import type { GameAction } from "./status";
import "./launch.css";

interface LaunchBarProps {
  signedIn: boolean;
  locked: boolean; // a logout under way: nothing is started for the player
  updateRequired: boolean;
  onAction: (action: GameAction) => void;
  onDetails: () => void;
  children?: ReactNode; // the launcher's self-update widget
}

const ICONS: Record<LaunchIcon, typeof Play> = { "log-in": LogIn, download: Download, play: Play };

// Reads the polled status itself, so a progress tick renders the bar and not the page.
export const LaunchBar = memo(function LaunchBar({ signedIn, locked, updateRequired, onAction, onDetails, children }: LaunchBarProps) {
  const status = useStatus();
  const view = launchView({ ...status, signedIn, updateRequired });
  const Icon = ICONS[view.primary.icon];
  return (
    <footer className="launchbar">
      <div className="launch-status" data-state={status.game.state}>
        <span className="launch-line">{view.line}</span>
        <span className="launch-hint">{view.hint}</span>
        {view.bar && (
          <progress
            className="launch-progress"
            aria-label={PROGRESS_LABEL}
            max={100}
            {...(view.bar.value === null ? {} : { value: view.bar.value })}
          />
        )}
      </div>
      {children}
      <button type="button" className="secondary launch-details" onClick={onDetails}>
        <ListChecks size={16} aria-hidden="true" />
        <span className="launch-button-text">Подробности</span>
      </button>
      {view.extraCheck && (
        <button type="button" className="secondary launch-check" disabled={locked} onClick={() => onAction("check")}>
          <RefreshCw size={16} aria-hidden="true" />
          <span className="launch-button-text">Проверить сборку</span>
        </button>
      )}
      {view.primary.shown && (
        <button
          type="button"
          className="primary launch-primary"
          disabled={view.primary.disabled || locked}
          onClick={() => onAction(view.action)}
        >
          <Icon size={18} aria-hidden="true" />
          {view.primary.label}
        </button>
      )}
    </footer>
  );
});
