import { useEffect, useReducer, useState, type FormEvent } from "react";
import { Loader2 } from "lucide-react";
import { isAbort } from "../shared/abort";
import { poll } from "../shared/poll";
import { useOpening } from "../shared/useOpening";
import { useWorkUnderWay } from "../shared/work";
import { accountClient } from "./accountClient";
import { errorText } from "./accountErrors";
import { Modal } from "../frame/Modal";
import { fieldInError, freshRegistration, registrationReducer, registrationView, statusStep } from "./registration";
import { RegistrationExpired, RegistrationPending } from "./RegistrationPending";
import { PasswordField } from "./PasswordField";
import { StepsHead } from "./Steps";

interface RegistrationProps {
  open: boolean;
  onClose: () => void;
  onSignIn: () => void;
  onCompleted: (login: string) => void;
}

// The login outlives each opening; the form is mounted per opening.
export function RegistrationDialog({ open, onClose, ...rest }: RegistrationProps) {
  const [login, setLogin] = useState("");
  return (
    <Modal open={open} onClose={onClose} label="Регистрация в BRANTOVER" backdropLabel="Закрыть регистрацию" className="access registration">
      <RegistrationForm login={login} onLogin={setLogin} onClose={onClose} {...rest} />
    </Modal>
  );
}

interface FormProps extends Omit<RegistrationProps, "open"> {
  login: string;
  onLogin: (login: string) => void;
}

function RegistrationForm({ login, onLogin, onClose, onSignIn, onCompleted }: FormProps) {
  const [state, dispatch] = useReducer(registrationReducer, undefined, freshRegistration);
  const { stage, alphaKey, password, busy, error, errorField, registration, retry } = state;
  const opening = useOpening();
  const view = registrationView(state, login);
  useWorkUnderWay(view.underWay);

  // While pending: ask at once, then 3 s after each answer (15 s after a 429).
  useEffect(() => {
    if (stage !== "pending" || !registration) return;
    const stop = new AbortController();
    poll(
      (signal) => accountClient.status(registration, signal),
      (outcome) => {
        if (!outcome.ok && isAbort(outcome.error)) return null;
        const { action, delay } = statusStep(outcome);
        dispatch(action);
        return delay;
      },
      stop.signal,
    );
    return () => stop.abort();
  }, [stage, registration, retry]);

  // One request at a time; its answer counts only while this opening lasts.
  const request = async <T,>(send: (signal: AbortSignal) => Promise<T>, done: (value: T) => void, failed: (error: string, failure: unknown) => void) => {
    if (busy) return;
    const signal = opening();
    dispatch({ type: "busy" });
    try {
      const value = await send(signal);
      if (!signal.aborted) done(value);
    } catch (failure) {
      if (!signal.aborted && !isAbort(failure)) failed(errorText(failure), failure);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void request(
      (signal) => accountClient.register(login, password, alphaKey, signal),
      (created) => dispatch({ type: "registered", registration: created, at: Date.now() }),
      (text, failure) => dispatch({ type: "submitFailed", error: text, field: fieldInError(failure) }),
    );
  };

  const restart = () => {
    if (!registration) return;
    void request(
      (signal) => accountClient.restart(registration, signal),
      (next) => dispatch({ type: "restarted", registration: next, at: Date.now() }),
      (text) => dispatch({ type: "restartFailed", error: text }),
    );
  };

  return (
    <>
      <StepsHead current={view.step} onClose={onClose} />
      <h2>{view.heading}</h2>
      <p className="access-text">{view.text}</p>
      {stage === "form" && (
        <form className="access-form" onSubmit={submit} noValidate>
          <label>
            АЛЬФА-КЛЮЧ
            <input
              type="password"
              aria-label="Альфа-ключ"
              value={alphaKey}
              onChange={(e) => dispatch({ type: "field", field: "alphaKey", value: e.target.value })}
              autoComplete="off"
              spellCheck={false}
              placeholder="Ваш одноразовый альфа-ключ"
              disabled={busy}
              aria-invalid={errorField === "alphaKey"}
            />
          </label>
          <label>
            ЛОГИН АККАУНТА
            <input value={login} onChange={(e) => onLogin(e.target.value)} placeholder="3–32 символа, начиная с буквы" autoComplete="username" disabled={busy} aria-invalid={errorField === "login"} />
          </label>
          <PasswordField value={password} onChange={(value) => dispatch({ type: "field", field: "password", value })} placeholder="Минимум 12 символов" autoComplete="new-password" disabled={busy} invalid={errorField === "password"} />
          <p className="form-error" role="alert" hidden={error === ""}>
            {error || "Подтверждение обязательно"}
          </p>
          <button type="submit" className="primary" disabled={!view.canSubmit}>
            {busy ? (
              <>
                <Loader2 size={16} className="spin" aria-hidden="true" /> Создаём аккаунт…
              </>
            ) : (
              "Создать профиль"
            )}
          </button>
        </form>
      )}
      {stage === "pending" && registration && <RegistrationPending registration={registration} state={state} dispatch={dispatch} />}
      {stage === "completed" && (
        <button type="button" className="primary" data-autofocus onClick={() => onCompleted(login)}>
          Перейти ко входу
        </button>
      )}
      {stage === "expired" && <RegistrationExpired state={state} onRestart={restart} />}
      <p className="access-switch">
        Уже зарегистрированы?{" "}
        <button type="button" className="link" onClick={onSignIn}>
          Войти
        </button>
      </p>
      <p className="access-note">Пароль не сохраняется. Telegram username не является идентификатором аккаунта.</p>
    </>
  );
}
