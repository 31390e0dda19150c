import { memo, useEffect, useState } from "react";
import { APPEARANCE_EVENT } from "./appearance";
import { readLook } from "./profileLook";
import { LOGGING_OUT, type ProfileView } from "./profileView";
import { Avatar } from "./Avatar";

interface ProfileProps {
  signedIn: boolean;
  view: ProfileView;
  skinData?: string;
  days: number; // days since registration, or -1
  platformUserId: string | null;
  loggingOut: boolean;
  onSignIn: () => void;
  onEdit: () => void;
  onLogout: () => void;
}

function useLook(platformUserId: string | null) {
  const [look, setLook] = useState(() => readLook(platformUserId));
  useEffect(() => {
    const reread = () => setLook(readLook(platformUserId));
    reread();
    window.addEventListener(APPEARANCE_EVENT, reread);
    return () => window.removeEventListener(APPEARANCE_EVENT, reread);
  }, [platformUserId]);
  return look;
}

function ProfileCard({ view, skinData, days, platformUserId, loggingOut, onEdit, onLogout }: Omit<ProfileProps, "signedIn" | "onSignIn">) {
  const look = useLook(platformUserId);
  return (
    <section className="profile-card" aria-label="Профиль игрока">
      <div className="profile-head">
        <Avatar skinData={skinData} initials={view.initials} className="avatar-large" />
        <div>
          <p className="eyebrow">Профиль игрока</p>
          <h2>{view.displayName}</h2>
          <p className="profile-subtitle">{view.subtitle}</p>
          <p className="profile-verified">Аккаунт подтверждён</p>
        </div>
      </div>
      <dl className="profile-figures">
        <div>
          <dt>Время в игре</dt>
          <dd>{view.playTime}</dd>
        </div>
        <div>
          <dt>Город</dt>
          <dd>{view.city}</dd>
        </div>
      </dl>
      <dl className="profile-details">
        <div>
          <dt>Роль в городе</dt>
          <dd>{view.role}</dd>
        </div>
        <div>
          <dt>Дата регистрации</dt>
          <dd>{view.registered}</dd>
        </div>
      </dl>
      <div className="profile-local">
        {days >= 0 && <p>{`В BRANTOVER уже ${days} дн.`}</p>}
        {look.bio && <p className="profile-bio">{look.bio}</p>}
        {look.interests && <p>{`Интересы · ${look.interests}`}</p>}
      </div>
      <p className="profile-sync">{view.syncLine}</p>
      <div className="profile-actions">
        <button type="button" className="primary" disabled={loggingOut} onClick={onEdit}>
          Изменить профиль
        </button>
        <button type="button" disabled={loggingOut} aria-busy={loggingOut} onClick={onLogout}>
          {loggingOut ? LOGGING_OUT : "Выйти из аккаунта"}
        </button>
      </div>
      <details className="profile-account">
        <summary>Данные аккаунта</summary>
        <p>
          ID платформы <code>{view.accountId}</code>
        </p>
        <p>Отображаемое имя меняется локально. Город, роль и статистика поступают с сервера.</p>
      </details>
    </section>
  );
}

export const Profile = memo(function Profile({ signedIn, onSignIn, ...card }: ProfileProps) {
  return (
    <div className="profile-page">
      <p className="eyebrow">BRANTOVER Companion</p>
      <h1>Профиль игрока</h1>
      {signedIn ? (
        <ProfileCard {...card} />
      ) : (
        <section className="guest-box">
          <h2>Здесь будет твой персонаж</h2>
          <p>Город, роль и время в игре поступают с сервера после входа.</p>
          <button type="button" className="primary" onClick={onSignIn}>
            Войти в аккаунт
          </button>
        </section>
      )}
    </div>
  );
});
