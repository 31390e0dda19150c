import { RotateCcw } from "lucide-react";
import { memo, useState } from "react";
import { Modal } from "../frame/Modal";
import { useStatus } from "./useStatus";
import { PROGRESS_LABEL } from "./launch";
import { drawerView, firstSample, nextSample } from "./progressDrawer";
import type { GameAction } from "./status";
import "./launch.css";

interface DrawerProps {
  open: boolean;
  updateRequired: boolean;
  locked: boolean; // a logout under way: nothing is started for the player
  onClose: () => void;
  onAction: (action: GameAction) => void;
}

export const ProgressDrawer = memo(function ProgressDrawer({ open, onClose, ...rest }: DrawerProps) {
  return (
    <Modal open={open} onClose={onClose} label="Подготовка игры" backdropLabel="Скрыть" className="progress-drawer">
      <DrawerBody onClose={onClose} {...rest} />
    </Modal>
  );
});

// Mounted while the drawer is open, so the speed starts from 0 at each opening; it alone
// reads the polled status, so a closed drawer renders nothing on a progress tick.
function DrawerBody({ updateRequired, locked, onClose, onAction }: Omit<DrawerProps, "open">) {
  const { game, progress, progressAt, lastAction } = useStatus();
  // The speed follows each new progress record in the same render, timed by its arrival.
  const [sample, setSample] = useState(() => firstSample(progress, progressAt));
  const next = nextSample(sample, progress, progressAt);
  if (next !== sample) setSample(next);

  const view = drawerView({ game, progress, updateRequired, lastAction, speed: sample.speed });
  return (
    <>
      <div className="panel-head">
        <div>
          <p className="eyebrow">ПОДГОТОВКА ИГРЫ</p>
          <h2 className="drawer-heading">
            {view.heading}
            {view.version && <span className="badge">{view.version}</span>}
          </h2>
        </div>
        <button type="button" className="secondary" onClick={onClose}>
          Скрыть
        </button>
      </div>
      <ol className="drawer-steps">
        {view.steps.map((step) => (
          <li key={step.text} className={step.current ? "is-current" : undefined} aria-current={step.current ? "step" : undefined}>
            {step.text}
          </li>
        ))}
      </ol>
      {view.meter && (
        <progress
          className="drawer-meter"
          aria-label={PROGRESS_LABEL}
          max={100}
          {...(view.meter.value === null ? {} : { value: view.meter.value })}
        />
      )}
      <p className="drawer-main" role={view.main.alert ? "alert" : undefined}>
        {view.main.text}
      </p>
      {view.details.map((line) => (
        <p key={line} className="drawer-detail">
          {line}
        </p>
      ))}
      {view.retry && (
        <button
          type="button"
          className="primary"
          disabled={view.retry.disabled || locked}
          onClick={() => onAction(view.retry!.action)}
        >
          <RotateCcw size={16} aria-hidden="true" />
          {view.retry.label}
        </button>
      )}
    </>
  );
}
