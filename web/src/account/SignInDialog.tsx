import { useEffect, useEffectEvent, useReducer, useState, type FormEvent } from "react";
import { Loader2 } from "lucide-react";
import { isAbort } from "../shared/abort";
import { poll } from "../shared/poll";
import { useOpening } from "../shared/useOpening";
import { useWorkUnderWay } from "../shared/work";
import { errorText } from "./accountErrors";
import { accountStore } from "./accountStore";
import { cancelDevice, type Account } from "./deviceClient";
import { Modal } from "../frame/Modal";
import { DEVICE_POLL_MS, endingPhase, freshSignIn, signInReducer, signInView } from "./signIn";
import { SignInDevice } from "./SignInDevice";
import { PasswordField } from "./PasswordField";
import { StepsHead } from "./Steps";

interface SignInProps {
  open: boolean;
  handedLogin: string; // a login a finished registration handed over
  onClose: () => void;
  onRegister: () => void;
  onSignedIn: (account: Account) => void;
}

// The login and the remember choice outlive each opening; the form is mounted per opening.
export function SignInDialog({ open, handedLogin, onClose, ...rest }: SignInProps) {
  const [login, setLogin] = useState(() => accountStore.rememberedLogin());
  const [remember, setRemember] = useState(true);
  const [handed, setHanded] = useState(handedLogin);
  if (handed !== handedLogin) {
    setHanded(handedLogin);
    if (handedLogin) setLogin(handedLogin);
  }
  return (
    <Modal open={open} onClose={onClose} label="Вход в BRANTOVER" backdropLabel="Закрыть вход" className="access sign-in">
      <SignInForm login={login} remember={remember} onLogin={setLogin} onRemember={setRemember} onClose={onClose} {...rest} />
    </Modal>
  );
}

interface FormProps extends Omit<SignInProps, "open" | "handedLogin"> {
  login: string;
  remember: boolean;
  onLogin: (login: string) => void;
  onRemember: (remember: boolean) => void;
}

function SignInForm({ login, remember, onLogin, onRemember, onClose, onRegister, onSignedIn }: FormProps) {
  const [state, dispatch] = useReducer(signInReducer, undefined, freshSignIn);
  const { password, busy, error, pending } = state;
  const opening = useOpening();
  const signedIn = useEffectEvent(onSignedIn);
  const view = signInView(state, login);
  useWorkUnderWay(view.underWay);

  // Poll while a device is pending: at once, then 3 s after each attempt. When that ends
  // without an account (dropped, closed, expired), the device request is cancelled.
  useEffect(() => {
    if (!pending) return;
    const stop = new AbortController();
    let gotAccount = false;
    poll(
      (signal) => accountStore.finishDevice(signal),
      (outcome) => {
        if (outcome.ok && outcome.value) {
          gotAccount = true;
          signedIn(outcome.value);
          return null;
        }
        if (!outcome.ok && isAbort(outcome.error)) return null;
        const phase = outcome.ok ? undefined : endingPhase(outcome.error);
        dispatch({ type: "error", error: outcome.ok ? "" : errorText(outcome.error), phase });
        return phase ? null : DEVICE_POLL_MS;
      },
      stop.signal,
    );
    return () => {
      stop.abort();
      if (!gotAccount) void cancelDevice().catch(() => undefined);
    };
  }, [pending]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const signal = opening();
    dispatch({ type: "busy" });
    try {
      const device = await accountStore.login(login, password, remember, signal);
      if (!signal.aborted) dispatch({ type: "pending", device, at: Date.now() });
    } catch (failure) {
      if (!signal.aborted && !isAbort(failure)) dispatch({ type: "loginFailed", error: errorText(failure) });
    }
  };

  return (
    <>
      <StepsHead current={view.step} onClose={onClose} />
      <h2>{view.heading}</h2>
      <p className="access-text">
        Аккаунт уже зарегистрирован? Подтвердите первое подключение этого компьютера в Telegram. При следующих запусках вход будет
        автоматическим.
      </p>
      {!pending ? (
        <form className="access-form" onSubmit={(e) => void submit(e)} noValidate>
          <label>
            ЛОГИН
            <input value={login} onChange={(e) => onLogin(e.target.value)} placeholder="Имя пользователя" autoComplete="username" aria-invalid={error !== ""} />
          </label>
          <PasswordField value={password} onChange={(value) => dispatch({ type: "password", password: value })} placeholder="••••••••" autoComplete="current-password" invalid={error !== ""} />
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => onRemember(e.target.checked)} /> Запомнить логин
          </label>
          <button type="button" className="link" disabled title="Восстановление пароля пока недоступно">
            Забыли пароль?
          </button>
          <p className="form-error" role="alert" hidden={error === ""}>
            {error || "Проверьте введённые данные"}
          </p>
          <button type="submit" className="primary" disabled={!view.canSubmit}>
            {busy ? (
              <>
                <Loader2 size={16} className="spin" aria-hidden="true" /> Проверяем доступ…
              </>
            ) : (
              "Войти в аккаунт"
            )}
          </button>
        </form>
      ) : (
        <SignInDevice pending={pending} receivedAt={state.receivedAt} view={view} error={error} onError={(text) => dispatch({ type: "error", error: text })} onDrop={() => dispatch({ type: "drop" })} />
      )}
      <p className="access-switch">
        Нет аккаунта?{" "}
        <button type="button" className="link" onClick={onRegister}>
          Зарегистрироваться
        </button>
      </p>
      <p className="access-note">
        Пароль не сохраняется. Ключ устройства защищён системным хранилищем (Keychain на macOS). Отзыв: Telegram → Аккаунт → Устройства.
      </p>
    </>
  );
}
