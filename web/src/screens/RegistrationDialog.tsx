import { useEffect, useRef, useState, type FormEvent } from "react";
import { Loader2, X } from "lucide-react";
import { isAbort } from "../abort";
import { botName, type Registration } from "../accountChecks";
import { accountClient } from "../accountClient";
import { ACCOUNT_MESSAGES, AccountError, errorText } from "../accountErrors";
import { Modal } from "../frame/Modal";
import { Countdown } from "./access/Countdown";
import { DeepLinkQr } from "./access/DeepLinkQr";
import { PasswordField } from "./access/PasswordField";
import { Steps } from "./access/Steps";

export const STATUS_POLL_MS = 3_000;
export const STATUS_RATE_LIMITED_MS = 15_000;

type Stage = "form" | "pending" | "completed" | "expired";

const TEXTS: Record<Stage, string> = {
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
  const [stage, setStage] = useState<Stage>("form");
  const [alphaKey, setAlphaKey] = useState("");
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [registration, setRegistration] = useState<Registration | null>(null);
  const [retry, setRetry] = useState(0);
  const [copied, setCopied] = useState(false);
  const request = useRef<AbortController | null>(null);

  const begin = () => {
    request.current?.abort();
    const controller = new AbortController();
    request.current = controller;
    return controller;
  };

  // Closing gives up any request and starts over; the login stays.
  useEffect(() => {
    if (open) return;
    request.current?.abort();
    request.current = null;
    setStage("form");
    setPassword("");
    setAlphaKey("");
    setRegistration(null);
    setBusy(false);
    setError("");
  }, [open]);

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
        if (status.state === "COMPLETED") {
          setRegistration(null);
          setStage("completed");
          return;
        }
        if (status.state === "EXPIRED") {
          setError(ACCOUNT_MESSAGES.REGISTRATION_EXPIRED);
          setStage("expired");
          return;
        }
        setError("");
      } catch (failure) {
        if (asking.signal.aborted || isAbort(failure)) return;
        setError(errorText(failure));
        const status = failure instanceof AccountError ? failure.status : 0;
        if (status === 400 || status === 404 || status === 410) return setStage("expired");
        if (status !== 429) return; // stops until "Повторить проверку"
        delay = STATUS_RATE_LIMITED_MS;
      }
      timer = setTimeout(ask, delay);
    };
    void ask();
    return () => {
      asking.abort();
      clearTimeout(timer);
    };
  }, [open, stage, registration, retry]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const controller = begin();
    setBusy(true);
    setError("");
    try {
      const created = await accountClient.register(login, password, alphaKey, controller.signal);
      if (controller.signal.aborted) return;
      setRegistration(created);
      setStage("pending");
    } catch (failure) {
      if (!controller.signal.aborted && !isAbort(failure)) setError(errorText(failure));
    } finally {
      if (request.current === controller) setBusy(false);
      setPassword("");
      setAlphaKey("");
    }
  };

  const restart = async () => {
    if (busy || !registration) return;
    const controller = begin();
    setBusy(true);
    try {
      const next = await accountClient.restart(registration, controller.signal);
      if (controller.signal.aborted) return;
      setRegistration(next);
      setCopied(false);
      setError("");
      setStage("pending");
    } catch (failure) {
      if (!controller.signal.aborted && !isAbort(failure)) setError(errorText(failure));
    } finally {
      if (request.current === controller) setBusy(false);
    }
  };

  const copy = async () => {
    if (!registration) return;
    try {
      await navigator.clipboard.writeText(registration.verificationCode);
      setCopied(true);
    } catch {
      setError("Не удалось скопировать. Введите код с экрана вручную.");
    }
  };

  const retryCheck = () => {
    setError("");
    setRetry((n) => n + 1);
  };

  const heading = stage === "form" ? "Создание аккаунта" : stage === "completed" ? "Аккаунт подтверждён" : "Подтверждение в Telegram";
  return (
    <Modal open={open} onClose={onClose} label="Регистрация в BRANTOVER" backdropLabel="Закрыть регистрацию" className="access registration">
      <header className="panel-head">
        <Steps current={stage === "form" ? 0 : stage === "completed" ? 2 : 1} />
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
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
              onChange={(e) => setAlphaKey(e.target.value)}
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
              onChange={(e) => setLogin(e.target.value)}
              placeholder="3–32 символа, начиная с буквы"
              autoComplete="username"
              disabled={busy}
            />
          </label>
          <PasswordField value={password} onChange={setPassword} placeholder="Минимум 12 символов" autoComplete="new-password" disabled={busy} />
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
          <Countdown expiresAt={registration.expiresAt} />
          <p>Оставьте это окно открытым до подтверждения.</p>
          <p className="form-error" role="status">
            {error || "Ожидаем подтверждение…"}
          </p>
          {error && (
            <button type="button" onClick={retryCheck}>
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
