interface ProfileProps {
  signedIn: boolean;
  failed: boolean;
  onSignIn: () => void;
  onLogout: () => void;
}

export function Profile({ signedIn, failed, onSignIn, onLogout }: ProfileProps) {
  return (
    <div className="profile-page">
      <p className="eyebrow">BRANTOVER Companion</p>
      <h1>Профиль игрока</h1>
      {signedIn ? (
        <section className="profile-card" aria-label="Профиль игрока" data-slot="profile-card" data-failed={failed}>
          <button type="button" onClick={onLogout}>
            Выйти из аккаунта
          </button>
        </section>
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
}
