import { useEffect, useEffectEvent, useReducer, useRef, type FormEvent } from "react";
import { Loader2, X } from "lucide-react";
import { isAbort } from "../shared/abort";
import { useCounter } from "../shared/useCounter";
import { errorText, AccountError } from "./accountErrors";
import { accountStore } from "./accountStore";
import { cancelDevice, type Account } from "./deviceClient";
import { Modal } from "../frame/Modal";
import { freshSignIn, signInReducer } from "./signInState";
import { openTelegram } from "./telegram";
import { Countdown } from "./Countdown";
import { DeepLinkQr } from "./DeepLinkQr";
import { PasswordField } from "./PasswordField";
import { Steps } from "./Steps";

export const DEVICE_POLL_MS = 3_000;

interface SignInProps {
  open: boolean;
  initialLogin: string;
  onClose: () => void;
  onRegister: () => void;
  onSignedIn: (account: Account) => void;
}

export function SignInDialog({ open, initialLogin, onClose, onRegister, onSignedIn }: SignInProps) {
  const [state, dispatch] = useReducer(signInReducer, undefined, () => freshSignIn(accountStore.rememberedLogin()));
  const { opening, login, password, remember, busy, error, pending, phase } = state;
  const nextOpening = useCounter();
  const attempt = useRef<AbortController | null>(null);
  const signedIn = useEffectEvent(onSignedIn);

  useEffect(() => {
    if (initialLogin) dispatch({ type: "login", login: initialLogin });
  }, [initialLogin]);

  // Each opening starts from the form; closing gives up the running login and the
  // pending device. Login and remember stay.
  useEffect(() => {
    if (!open) return;
    dispatch({ type: "open", opening: nextOpening() });
    return () => {
      attempt.current?.abort();
      attempt.current = null;
      dispatch({ type: "close", opening: nextOpening() });
    };
  }, [open, nextOpening]);

  // Poll while open with a device pending; when that ends without an account, cancel it.
  useEffect(() => {
    if (!open || !pending) return;
    const poll = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let gotAccount = false;
    const ask = async () => {
      try {
        const account = await accountStore.finishDevice(poll.signal);
        if (poll.signal.aborted) return;
        if (account) {
          gotAccount = true;
          signedIn(account);
          return;
        }
        dispatch({ type: "error", opening, error: "" });
      } catch (failure) {
        if (poll.signal.aborted || isAbort(failure)) return;
        const code = failure instanceof AccountError ? failure.code : "";
        const phase = code === "DEVICE_EXPIRED" ? "expired" : code === "INVALID_DEVICE" ? "revoked" : undefined;
        dispatch({ type: "error", opening, error: errorText(failure), phase });
        if (phase) return;
      }
      timer = setTimeout(() => void ask(), DEVICE_POLL_MS);
    };
    void ask();
    return () => {
      poll.abort();
      clearTimeout(timer);
      if (!gotAccount) void cancelDevice().catch(() => undefined);
    };
  }, [open, opening, pending]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    attempt.current?.abort();
    const controller = new AbortController();
    attempt.current = controller;
    dispatch({ type: "busy", opening });
    try {
      const device = await accountStore.login(login, password, remember, controller.signal);
      if (!controller.signal.aborted) return dispatch({ type: "pending", opening, device });
      dispatch({ type: "loginEnded", opening, error: "", ownsBusy: false });
    } catch (failure) {
      const text = controller.signal.aborted || isAbort(failure) ? "" : errorText(failure);
      dispatch({ type: "loginEnded", opening, error: text, ownsBusy: attempt.current === controller });
    }
  };

  const dropPending = () => dispatch({ type: "drop", opening });

  const openLink = async () => {
    if (!pending) return;
    try {
      await openTelegram(pending.telegramDeepLink);
    } catch {
      dispatch({ type: "error", opening, error: "Не удалось открыть Telegram. Отсканируйте QR телефоном." });
    }
  };

  return (
    <Modal open={open} onClose={onClose} label="Вход в BRANTOVER" backdropLabel="Закрыть вход" className="access sign-in">
      <div className="panel-head">
        <Steps current={pending ? 1 : 0} />
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <h2>{pending ? "Подтверждение устройства" : "Вход в аккаунт"}</h2>
      <p className="access-text">
        Аккаунт уже зарегистрирован? Подтвердите первое подключение этого компьютера в Telegram. При следующих запусках вход будет
        автоматическим.
      </p>
      {!pending ? (
        <form className="access-form" onSubmit={(e) => void submit(e)} noValidate>
          <label>
            ЛОГИН
            <input
              value={login}
              onChange={(e) => dispatch({ type: "login", login: e.target.value })}
              placeholder="Имя пользователя"
              autoComplete="username"
              aria-invalid={error !== ""}
            />
          </label>
          <PasswordField value={password} onChange={(value) => dispatch({ type: "password", opening, password: value })} placeholder="••••••••" autoComplete="current-password" invalid={error !== ""} />
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => dispatch({ type: "remember", opening, remember: e.target.checked })} /> Запомнить логин
          </label>
          <button type="button" className="link" disabled title="Восстановление пароля пока недоступно">
            Забыли пароль?
          </button>
          <p className="form-error" role="alert" hidden={error === ""}>
            {error || "Проверьте введённые данные"}
          </p>
          <button type="submit" className="primary" disabled={busy || login === "" || password === ""}>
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
        <section className="device">
          <h3>{phase === "waiting" ? "Подтвердите устройство" : "Нужен новый запрос устройства"}</h3>
          {phase === "waiting" && (
            <>
              <Countdown key={pending.expiresAt} expiresAt={pending.expiresAt} />
              <DeepLinkQr link={pending.telegramDeepLink} label="QR-код подтверждения устройства" />
              <p>
                Отсканируйте этот QR телефоном или откройте Telegram здесь. Используйте Telegram, привязанный при регистрации, и нажмите
                «Подтвердить устройство».
              </p>
              <p>Это отдельный запрос входа. Старый код регистрации повторно использовать не нужно.</p>
              <p>Действует до {new Date(pending.expiresAt).toLocaleTimeString("ru-RU")}. Ожидаем подтверждение…</p>
              <button type="button" className="primary" onClick={() => void openLink()}>
                Открыть Telegram
              </button>
            </>
          )}
          {error && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
          <button type="button" onClick={dropPending}>
            {phase === "waiting" ? "Отменить / войти заново" : "Получить новый QR"}
          </button>
        </section>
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
    </Modal>
  );
}
