import { useState } from "react";

interface PasswordFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  autoComplete: "current-password" | "new-password";
  disabled?: boolean;
  invalid?: boolean;
}

// "ПАРОЛЬ" with its "Показать пароль" toggle.
export function PasswordField({ value, onChange, placeholder, autoComplete, disabled, invalid }: PasswordFieldProps) {
  const [shown, setShown] = useState(false);
  return (
    <>
      <label>
        ПАРОЛЬ
        <input
          type={shown ? "text" : "password"}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          placeholder={placeholder}
          autoComplete={autoComplete}
          disabled={disabled}
          aria-invalid={invalid}
        />
      </label>
      <label className="check">
        <input type="checkbox" checked={shown} onChange={(e) => setShown(e.target.checked)} disabled={disabled} /> Показать пароль
      </label>
    </>
  );
}
