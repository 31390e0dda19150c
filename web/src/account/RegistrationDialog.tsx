import { useEffect, useReducer, useRef, type FormEvent } from "react";
import { Loader2, X } from "lucide-react";
import { isAbort } from "../shared/abort";
import { useCounter } from "../shared/useCounter";
import { botName } from "./accountChecks";
import { accountClient } from "./accountClient";
import { ACCOUNT_MESSAGES, AccountError, errorText } from "./accountErrors";
import { Modal } from "../frame/Modal";
import { freshRegistration, registrationReducer, type RegistrationStage } from "./registrationState";
import { Countdown } from "./Countdown";
import { DeepLinkQr } from "./DeepLinkQr";
import { PasswordField } from "./PasswordField";
import { Steps } from "./Steps";

export const STATUS_POLL_MS = 3_000;
export const STATUS_RATE_LIMITED_MS = 15_000;

const TEXTS: Record<RegistrationStage, string> = {
  form: "Введите альфа-ключ, создайте аккаунт и подтвердите его через Telegram. Ключ одноразовый.",
  completed: "Telegram подтверждён. Теперь войдите с вашим логином и паролем.",
  expired: "Получите новый QR/код для этого аккаунта. Если вы уже подтвердили аккаунт, попробуйте вход.",
  pending: "Откройте бота на телефоне и подтвердите регистрацию. Telegram и VPN на компьютере не нужны.",
};

interface RegistrationProps {
  open: boolean;
  onClose: () => void;
  onSignIn: () => void;
  onCompleted: (login: string) => void;
}

export function RegistrationDialog({ open, onClose, onSignIn, onCompleted }: RegistrationProps) {
  const [state, dispatch] = useReducer(registrationReducer, undefined, () => freshRegistration());
  const { opening, stage, alphaKey, login, password, busy, error, registration, retry, copied } = state;
  const nextOpening = useCounter();
  const request = useRef<AbortController | null>(null);

  const begin = () => {
    request.current?.abort();
    const controller = new AbortController();
    request.current = controller;
    return controller;
  };

  // Each opening starts from the form; closing gives up any request. The login stays.
  useEffect(() => {
    if (!open) return;
    dispatch({ type: "open", opening: nextOpening() });
    return () => {
      request.current?.abort();
      request.current = null;
      dispatch({ type: "close", opening: nextOpening() });
    };
  }, [open, nextOpening]);

  // While pending: ask at once, then 3 s after each answer (15 s after a 429).
  useEffect(() => {
    if (!open || stage !== "pending" || !registration) return;
    const asking = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      let delay = STATUS_POLL_MS;
      try {
        const status = await accountClient.status(registration, asking.signal);
        if (asking.signal.aborted) return;
        if (status.state === "COMPLETED") return dispatch({ type: "completed", opening });
        if (status.state === "EXPIRED") return dispatch({ type: "expired", opening, error: ACCOUNT_MESSAGES.REGISTRATION_EXPIRED });
        dispatch({ type: "error", opening, error: "" });
      } catch (failure) {
        if (asking.signal.aborted || isAbort(failure)) return;
        const text = errorText(failure);
        const status = failure instanceof AccountError ? failure.status : 0;
        if (status === 400 || status === 404 || status === 410) return dispatch({ type: "expired", opening, error: text });
        dispatch({ type: "error", opening, error: text });
        if (status !== 429) return; // stops until "Повторить проверку"
        delay = STATUS_RATE_LIMITED_MS;
      }
      timer = setTimeout(() => void ask(), delay);
    };
    void ask();
    return () => {
      asking.abort();
      clearTimeout(timer);
    };
  }, [open, opening, stage, registration, retry]);

  const failureText = (controller: AbortController, failure: unknown) =>
    controller.signal.aborted || isAbort(failure) ? "" : errorText(failure);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const controller = begin();
    dispatch({ type: "busy", opening });
    try {
      const created = await accountClient.register(login, password, alphaKey, controller.signal);
      if (!controller.signal.aborted) return dispatch({ type: "registered", opening, registration: created });
      dispatch({ type: "submitEnded", opening, error: "", ownsBusy: false });
    } catch (failure) {
      dispatch({ type: "submitEnded", opening, error: failureText(controller, failure), ownsBusy: request.current === controller });
    }
  };

  const restart = async () => {
    if (busy || !registration) return;
    const controller = begin();
    dispatch({ type: "busy", opening });
    try {
      const next = await accountClient.restart(registration, controller.signal);
      if (!controller.signal.aborted) dispatch({ type: "restarted", opening, registration: next });
    } catch (failure) {
      dispatch({ type: "restartFailed", opening, error: failureText(controller, failure), ownsBusy: request.current === controller });
    }
  };

  const copy = async () => {
    if (!registration) return;
    try {
      await navigator.clipboard.writeText(registration.verificationCode);
      dispatch({ type: "copied", opening });
    } catch {
      dispatch({ type: "error", opening, error: "Не удалось скопировать. Введите код с экрана вручную." });
    }
  };

  const setField = (field: "alphaKey" | "login" | "password") => (value: string) => dispatch({ type: "field", opening, field, value });

  const heading = stage === "form" ? "Создание аккаунта" : stage === "completed" ? "Аккаунт подтверждён" : "Подтверждение в Telegram";
  return (
    <Modal open={open} onClose={onClose} label="Регистрация в BRANTOVER" backdropLabel="Закрыть регистрацию" className="access registration">
      <div className="panel-head">
        <Steps current={stage === "form" ? 0 : stage === "completed" ? 2 : 1} />
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <h2>{heading}</h2>
      <p className="access-text">{TEXTS[stage]}</p>
      {stage === "form" && (
        <form className="access-form" onSubmit={(e) => void submit(e)} noValidate>
          <label>
            АЛЬФА-КЛЮЧ
            <input
              type="password"
              aria-label="Альфа-ключ"
              value={alphaKey}
              onChange={(e) => setField("alphaKey")(e.target.value)}
              autoComplete="off"
              spellCheck={false}
              placeholder="Ваш одноразовый альфа-ключ"
              disabled={busy}
            />
          </label>
          <label>
            ЛОГИН АККАУНТА
            <input
              value={login}
              onChange={(e) => setField("login")(e.target.value)}
              placeholder="3–32 символа, начиная с буквы"
              autoComplete="username"
              disabled={busy}
            />
          </label>
          <PasswordField value={password} onChange={setField("password")} placeholder="Минимум 12 символов" autoComplete="new-password" disabled={busy} />
          <p className="form-error" role="alert" hidden={error === ""}>
            {error || "Подтверждение обязательно"}
          </p>
          <button type="submit" className="primary" disabled={busy || login === "" || password === "" || alphaKey.trim() === ""}>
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
      {stage === "pending" && registration && (
        <section className="device">
          <DeepLinkQr link={registration.telegramDeepLink} label="QR-код подтверждения регистрации" />
          <p className="verification-code">{registration.verificationCode}</p>
          <button type="button" onClick={() => void copy()}>
            {copied ? "Код скопирован" : "Скопировать код"}
          </button>
          <p>
            Отсканируйте QR телефоном. Или откройте @{botName(registration.telegramDeepLink)} и отправьте /code {registration.verificationCode}.
            Нажмите «Подтвердить регистрацию» в боте.
          </p>
          <Countdown key={registration.expiresAt} expiresAt={registration.expiresAt} />
          <p>Оставьте это окно открытым до подтверждения.</p>
          <p className={error ? "form-error" : "form-wait"} role="status">
            {error || "Ожидаем подтверждение…"}
          </p>
          {error && (
            <button type="button" onClick={() => dispatch({ type: "retry", opening })}>
              Повторить проверку
            </button>
          )}
        </section>
      )}
      {stage === "completed" && (
        <button type="button" className="primary" onClick={() => onCompleted(login)}>
          Перейти ко входу
        </button>
      )}
      {stage === "expired" && (
        <section className="device">
          {error && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
          {registration && (
            <button type="button" className="primary" onClick={() => void restart()}>
              {busy ? "Обновляем…" : "Получить новый QR/код"}
            </button>
          )}
        </section>
      )}
      <p className="access-switch">
        Уже зарегистрированы?{" "}
        <button type="button" className="link" onClick={onSignIn}>
          Войти
        </button>
      </p>
      <p className="access-note">Пароль не сохраняется. Telegram username не является идентификатором аккаунта.</p>
    </Modal>
  );
}
