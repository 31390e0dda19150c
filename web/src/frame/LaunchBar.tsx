import { Download, ListChecks, LogIn, Play, RefreshCw } from "lucide-react";
import type { ReactNode } from "react";
import { launchView, PROGRESS_LABEL, type LaunchIcon, type LaunchInputs } from "../launch";
import type { GameAction } from "../status";
import "../launch.css";

interface LaunchBarProps extends LaunchInputs {
  onAction: (action: GameAction) => void;
  onDetails: () => void;
  children?: ReactNode; // the launcher's self-update widget
}

const ICONS: Record<LaunchIcon, typeof Play> = { "log-in": LogIn, download: Download, play: Play };

export function LaunchBar({ onAction, onDetails, children, ...inputs }: LaunchBarProps) {
  const view = launchView(inputs);
  const Icon = ICONS[view.primary.icon];
  return (
    <footer className="launchbar">
      <div className="launch-status" data-state={inputs.game.state}>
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
        <button type="button" className="secondary launch-check" onClick={() => onAction("check")}>
          <RefreshCw size={16} aria-hidden="true" />
          <span className="launch-button-text">Проверить сборку</span>
        </button>
      )}
      {view.primary.shown && (
        <button
          type="button"
          className="primary launch-primary"
          disabled={view.primary.disabled}
          onClick={() => onAction(view.action)}
        >
          <Icon size={18} aria-hidden="true" />
          {view.primary.label}
        </button>
      )}
    </footer>
  );
}
