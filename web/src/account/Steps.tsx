import { X } from "lucide-react";

const STEPS = ["Аккаунт", "Telegram", "Вход"];

function Steps({ current }: { current: number }) {
  return (
    <ol className="steps" aria-label="Этапы доступа">
      {STEPS.map((name, i) => (
        <li key={name} className={i === current ? "is-current" : i < current ? "is-done" : undefined} aria-current={i === current ? "step" : undefined}>
          {name}
        </li>
      ))}
    </ol>
  );
}

// The head of the sign-in and registration dialogs: where the player is, and the way out.
export function StepsHead({ current, onClose }: { current: number; onClose: () => void }) {
  return (
    <div className="panel-head">
      <Steps current={current} />
      <button type="button" aria-label="Закрыть" onClick={onClose}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
