import { useEffect, useRef, useState, type FormEvent } from "react";
import { Loader2, X } from "lucide-react";
import { isAbort } from "../abort";
import { errorText, AccountError } from "../accountErrors";
import { accountStore } from "../accountStore";
import { cancelDevice, type Account, type PendingDevice } from "../deviceClient";
import { Modal } from "../frame/Modal";
import { openTelegram } from "../telegram";
import { Countdown } from "./access/Countdown";
import { DeepLinkQr } from "./access/DeepLinkQr";
import { PasswordField } from "./access/PasswordField";
import { Steps } from "./access/Steps";

export const DEVICE_POLL_MS = 3_000;

type Phase = "waiting" | "expired" | "revoked";

interface SignInProps {
  open: boolean;
  initialLogin: string;
  onClose: () => void;
  onRegister: () => void;
  onSignedIn: (account: Account) => void;
}

export function SignInDialog({ open, initialLogin, onClose, onRegister, onSignedIn }: SignInProps) {
  const [login, setLogin] = useState(() => accountStore.rememberedLogin());
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [pending, setPending] = useState<PendingDevice | null>(null);
  const [phase, setPhase] = useState<Phase>("waiting");
  const attempt = useRef<AbortController | null>(null);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;

  useEffect(() => {
    if (initialLogin) setLogin(initialLogin);
  }, [initialLogin]);

  // Closing gives up the running login and the pending device; login and remember stay.
  useEffect(() => {
    if (open) return;
    attempt.current?.abort();
    attempt.current = null;
    setPassword("");
    setBusy(false);
    setPending(null);
    setPhase("waiting");
  }, [open]);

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
          signedIn.current(account);
          return;
        }
        setError("");
      } catch (failure) {
        if (poll.signal.aborted || isAbort(failure)) return;
        setError(errorText(failure));
        const code = failure instanceof AccountError ? failure.code : "";
        if (code === "DEVICE_EXPIRED") return setPhase("expired");
        if (code === "INVALID_DEVICE") return setPhase("revoked");
      }
      timer = setTimeout(ask, DEVICE_POLL_MS);
    };
    void ask();
    return () => {
      poll.abort();
      clearTimeout(timer);
      if (!gotAccount) void cancelDevice().catch(() => undefined);
    };
  }, [open, pending]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    attempt.current?.abort();
    const controller = new AbortController();
    attempt.current = controller;
    setBusy(true);
    setError("");
    try {
      const device = await accountStore.login(login, password, remember, controller.signal);
      if (controller.signal.aborted) return;
      setPhase("waiting");
      setPending(device);
    } catch (failure) {
      if (!controller.signal.aborted && !isAbort(failure)) setError(errorText(failure));
    } finally {
      setPassword("");
      if (attempt.current === controller) setBusy(false);
    }
  };

  const dropPending = () => {
    setPending(null);
    setPhase("waiting");
    setError("");
  };

  const openLink = async () => {
    if (!pending) return;
    try {
      await openTelegram(pending.telegramDeepLink);
    } catch {
      setError("Не удалось открыть Telegram. Отсканируйте QR телефоном.");
    }
  };

  return (
    <Modal open={open} onClose={onClose} label="Вход в BRANTOVER" backdropLabel="Закрыть вход" className="access sign-in">
      <header className="panel-head">
        <Steps current={pending ? 1 : 0} />
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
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
              onChange={(e) => setLogin(e.target.value)}
              placeholder="Имя пользователя"
              autoComplete="username"
              aria-invalid={error !== ""}
            />
          </label>
          <PasswordField value={password} onChange={setPassword} placeholder="••••••••" autoComplete="current-password" invalid={error !== ""} />
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} /> Запомнить логин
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
              <Countdown expiresAt={pending.expiresAt} />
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
