import { RotateCcw } from "lucide-react";
import { useEffect, useState } from "react";
import type { GameStatus, UpdateProgress } from "../game";
import { Modal } from "../frame/Modal";
import { PROGRESS_LABEL } from "../launch";
import { drawerView, firstSample, nextSample } from "../progressDrawer";
import type { GameAction } from "../status";
import "../launch.css";

interface DrawerProps {
  open: boolean;
  game: GameStatus;
  progress: UpdateProgress;
  updateRequired: boolean;
  lastAction: GameAction;
  onClose: () => void;
  onAction: (action: GameAction) => void;
}

export function ProgressDrawer({ open, onClose, ...rest }: DrawerProps) {
  return (
    <Modal open={open} onClose={onClose} label="Подготовка игры" backdropLabel="Скрыть" className="progress-drawer">
      <DrawerBody onClose={onClose} {...rest} />
    </Modal>
  );
}

// Mounted while the drawer is open, so the speed starts from 0 at each opening.
function DrawerBody({ game, progress, updateRequired, lastAction, onClose, onAction }: Omit<DrawerProps, "open">) {
  const [sample, setSample] = useState(() => firstSample(progress, Date.now()));
  useEffect(() => {
    setSample((previous) => nextSample(previous, progress, Date.now()));
  }, [progress]);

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
          disabled={view.retry.disabled}
          onClick={() => onAction(view.retry!.action)}
        >
          <RotateCcw size={16} aria-hidden="true" />
          {view.retry.label}
        </button>
      )}
    </>
  );
}
