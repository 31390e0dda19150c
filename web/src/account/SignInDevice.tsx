import { Countdown } from "./Countdown";
import { DeepLinkQr } from "./DeepLinkQr";
import type { PendingDevice } from "./deviceClient";
import type { SignInView } from "./signIn";
import { openTelegram } from "./telegram";
import { useOneAtATime } from "../shared/useOneAtATime";

interface DeviceProps {
  pending: PendingDevice;
  receivedAt: number;
  view: SignInView;
  error: string;
  onError: (text: string) => void;
  onDrop: () => void;
}

// The pending device of a sign-in: its QR and link while it waits, and a new request once
// it expired or was revoked.
export function SignInDevice({ pending, receivedAt, view, error, onError, onDrop }: DeviceProps) {
  const once = useOneAtATime();
  const openLink = () => once(() => openTelegram(pending.telegramDeepLink)).catch(() => onError("Не удалось открыть Telegram. Отсканируйте QR телефоном."));
  return (
    <section className="device">
      <h3>{view.deviceHeading}</h3>
      {view.waiting && (
        <>
          <Countdown key={pending.expiresAt} expiresAt={pending.expiresAt} from={receivedAt} />
          <DeepLinkQr link={pending.telegramDeepLink} label="QR-код подтверждения устройства" />
          <p>
            Отсканируйте этот QR телефоном или откройте Telegram здесь. Используйте Telegram, привязанный при регистрации, и нажмите
            «Подтвердить устройство».
          </p>
          <p>Это отдельный запрос входа. Старый код регистрации повторно использовать не нужно.</p>
          <p>Действует до {new Date(pending.expiresAt).toLocaleTimeString("ru-RU")}. Ожидаем подтверждение…</p>
          <button type="button" className="primary" data-autofocus onClick={() => void openLink()}>
            Открыть Telegram
          </button>
        </>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <button type="button" data-autofocus={view.waiting ? undefined : true} onClick={onDrop}>
        {view.dropLabel}
      </button>
    </section>
  );
}
