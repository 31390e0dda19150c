import type { Dispatch } from "react";
import { botName } from "./accountChecks";
import type { RegistrationAction, RegistrationState } from "./registration";
import type { Registration } from "./accountChecks";
import { Countdown } from "./Countdown";
import { DeepLinkQr } from "./DeepLinkQr";

interface PendingProps {
  registration: Registration;
  state: RegistrationState;
  dispatch: Dispatch<RegistrationAction>;
}

// A registration waiting for its Telegram confirmation: the QR, the code to copy, and the
// state of the status checks.
export function RegistrationPending({ registration, state, dispatch }: PendingProps) {
  const { error, copied } = state;
  const copy = () =>
    navigator.clipboard.writeText(registration.verificationCode).then(
      () => dispatch({ type: "copied" }),
      () => dispatch({ type: "error", error: "Не удалось скопировать. Введите код с экрана вручную." }),
    );
  return (
    <section className="device">
      <DeepLinkQr link={registration.telegramDeepLink} label="QR-код подтверждения регистрации" />
      <p className="verification-code">{registration.verificationCode}</p>
      <button type="button" data-autofocus onClick={() => void copy()}>
        {copied ? "Код скопирован" : "Скопировать код"}
      </button>
      <p>
        Отсканируйте QR телефоном. Или откройте @{botName(registration.telegramDeepLink)} и отправьте /code {registration.verificationCode}.
        Нажмите «Подтвердить регистрацию» в боте.
      </p>
      <Countdown key={registration.expiresAt} expiresAt={registration.expiresAt} from={state.receivedAt} />
      <p>Оставьте это окно открытым до подтверждения.</p>
      <p className={error ? "form-error" : "form-wait"} role="status">
        {error || "Ожидаем подтверждение…"}
      </p>
      {error && (
        <button type="button" onClick={() => dispatch({ type: "retry" })}>
          Повторить проверку
        </button>
      )}
    </section>
  );
}

// An expired (or no longer known) registration: its reason and a new code.
export function RegistrationExpired({ state, onRestart }: { state: RegistrationState; onRestart: () => void }) {
  return (
    <section className="device">
      {state.error && (
        <p className="form-error" role="alert">
          {state.error}
        </p>
      )}
      {state.registration && (
        <button type="button" className="primary" data-autofocus onClick={onRestart}>
          {state.busy ? "Обновляем…" : "Получить новый QR/код"}
        </button>
      )}
    </section>
  );
}
