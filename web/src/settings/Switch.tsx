interface SwitchProps {
  label: string;
  hint: string;
  on: boolean;
  disabled?: boolean;
  onToggle: () => void;
}

// A setting switch: a button with the switch role and its on or off state.
export function Switch({ label, hint, on, disabled, onToggle }: SwitchProps) {
  return (
    <div className="setting-row">
      <span className="setting-text">
        <span className="setting-label">{label}</span>
        <span className="setting-hint">{hint}</span>
      </span>
      <button type="button" role="switch" aria-checked={on} aria-label={label} className="switch" disabled={disabled} onClick={onToggle}>
        <span className="switch-knob" aria-hidden="true" />
      </button>
    </div>
  );
}
