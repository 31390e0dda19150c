import { useCallback, useMemo, useState, type CSSProperties } from "react";
import cover from "./assets/industrial-city.jpg";
import { accountStore } from "./account/accountStore";
import type { Account as SignedIn } from "./account/deviceClient";
import { insideLauncher } from "./shared/bridge";
import { LaunchBar } from "./launch/LaunchBar";
import { SelfUpdateWidget } from "./self-update/SelfUpdateWidget";
import { Sidebar } from "./frame/Sidebar";
import { TitleBar } from "./frame/TitleBar";
import { game } from "./launch/game";
import { useAccount } from "./account/useAccount";
import { useDialogs } from "./frame/useDialogs";
import { useNavigation } from "./frame/useNavigation";
import { useAppearance, useNews, useSelfUpdate, useServerStatus, useUpdateRequired } from "./frame/useStartup";
import { poller, useGameBusy, useStatusPolling } from "./launch/useStatus";
import { markSeen, type NewsItem } from "./news/news";
import { displayNameOf, initialsOf, profileView } from "./profile/profileView";
import { About } from "./about/About";
import { ChangelogDialog } from "./news/ChangelogDialog";
import { Home } from "./home/Home";
import { News } from "./news/News";
import { ProgressDrawer } from "./launch/ProgressDrawer";
import { Profile } from "./profile/Profile";
import { ProfileEditor } from "./profile/ProfileEditor";
import { RegistrationDialog } from "./account/RegistrationDialog";
import { SettingsPanel } from "./settings/SettingsPanel";
import { SignInDialog } from "./account/SignInDialog";
import { SurveyDialog } from "./survey/SurveyDialog";
import { runAction, type GameAction } from "./launch/status";

// The dialogs that show whether a game is starting or running, each subscribed to that
// flag alone.
function Survey({ enabled }: { enabled: boolean }) {
  const busy = useGameBusy();
  return <SurveyDialog enabled={enabled && !busy} />;
}

function Settings({ open, onClose, onFullCheck }: { open: boolean; onClose: () => void; onFullCheck: () => void }) {
  const busy = useGameBusy();
  return <SettingsPanel open={open} gameBusy={busy} onClose={onClose} onFullCheck={onFullCheck} />;
}

// One element for every render, so the memoised bar is not re-rendered for a new child.
const SELF_UPDATE = <SelfUpdateWidget />;

export function App() {
  const inside = insideLauncher();
  const { page, area, navigate } = useNavigation();
  const [dialogs, dialog] = useDialogs();
  const [openPost, setOpenPost] = useState<NewsItem | null>(null);
  const [initialLogin, setInitialLogin] = useState("");

  useStatusPolling(inside);
  const [news, reloadNews] = useNews();
  const server = useServerStatus();
  const updateRequired = useUpdateRequired();
  const goHome = useCallback(() => navigate("home"), [navigate]);
  const account = useAccount(dialog.closeSignIn, goHome);
  const { userName, settings, profile, profileFailed } = account;
  useAppearance(userName);
  useSelfUpdate();

  const onAction = useCallback(
    (action: GameAction) => {
      if (!userName) return dialog.open("signIn");
      if (action === "launch" && updateRequired) return;
      void runAction(poller, action, { prepare: game.prepare, start: game.start });
    },
    [userName, updateRequired, dialog],
  );

  // The settings panel's full check: the progress drawer and a "check" when signed in.
  const fullCheck = useCallback(() => {
    dialog.close("settings");
    if (!userName) return dialog.open("signIn");
    dialog.open("progress");
    onAction("check");
  }, [dialog, userName, onAction]);

  // Every handler the views get keeps its identity across renders of the root.
  const on = useMemo(
    () => ({
      profile: () => navigate("profile"),
      news: () => navigate("news"),
      register: () => dialog.open("registration"),
      signIn: () => dialog.open("signIn"),
      settings: () => dialog.open("settings"),
      details: () => dialog.open("progress"),
      edit: () => dialog.open("profileEditor"),
      closeSignIn: () => dialog.close("signIn"),
      closeRegistration: () => dialog.close("registration"),
      closeProgress: () => dialog.close("progress"),
      closeEditor: () => dialog.close("profileEditor"),
      closeSettings: () => dialog.close("settings"),
      signInToRegistration: () => dialog.swap("signIn", "registration"),
      registrationToSignIn: () => dialog.swap("registration", "signIn"),
      registered: (login: string) => {
        setInitialLogin(login);
        dialog.swap("registration", "signIn");
      },
    }),
    [navigate, dialog],
  );
  const { signInLocally, logout, reloadSettings } = account;
  const signedIn = useCallback((signed: SignedIn) => signInLocally(signed.username), [signInLocally]);
  const onLogout = useCallback(() => void logout(), [logout]);
  const profileSaved = useCallback(() => {
    reloadSettings();
    dialog.close("profileEditor");
  }, [reloadSettings, dialog]);
  const closePost = useCallback(() => {
    if (openPost) markSeen(openPost);
    setOpenPost(null);
  }, [openPost]);

  const displayName = displayNameOf({ userName, settings, answer: profile });
  const skinData = profile?.skinData;
  const chip = useMemo(
    () => (userName ? { displayName, initials: initialsOf(settings.displayName || displayName), skinData } : null),
    [userName, displayName, settings.displayName, skinData],
  );
  const platformUserId = accountStore.platformUserId;
  const view = useMemo(
    () => profileView({ userName, platformUserId, settings, answer: profile, failed: profileFailed }),
    [userName, platformUserId, settings, profile, profileFailed],
  );
  const shellStyle = useMemo(() => ({ "--hero-image": `url("${cover}")` }) as CSSProperties, []);

  return (
    <div className="shell" style={shellStyle}>
      <Sidebar page={page} onNavigate={navigate} onSettings={on.settings} account={chip} />
      <div className="content">
        <TitleBar page={page} />
        <main className="page-area" ref={area}>
          <div className="page-content" key={page}>
            {page === "home" && (
              <Home
                signedIn={userName !== null}
                displayName={displayName}
                initials={chip?.initials ?? ""}
                skinData={skinData}
                city={view.city}
                server={server}
                news={news}
                onProfile={on.profile}
                onRegister={on.register}
                onAllNews={on.news}
                onPost={setOpenPost}
              />
            )}
            {page === "news" && <News news={news} scrollAreaRef={area} onHome={goHome} onReload={reloadNews} />}
            {page === "profile" && (
              <Profile
                signedIn={userName !== null}
                view={view}
                skinData={skinData}
                registeredAt={profile?.profile.registeredAt}
                platformUserId={platformUserId}
                onSignIn={on.signIn}
                onEdit={on.edit}
                onLogout={onLogout}
              />
            )}
            {page === "about" && <About onHome={goHome} />}
          </div>
        </main>
        <LaunchBar signedIn={userName !== null} updateRequired={updateRequired} onAction={onAction} onDetails={on.details}>
          {SELF_UPDATE}
        </LaunchBar>
      </div>
      <SignInDialog
        open={dialogs.signIn}
        initialLogin={initialLogin}
        onClose={on.closeSignIn}
        onRegister={on.signInToRegistration}
        onSignedIn={signedIn}
      />
      <RegistrationDialog
        open={dialogs.registration}
        onClose={on.closeRegistration}
        onSignIn={on.registrationToSignIn}
        onCompleted={on.registered}
      />
      <ProgressDrawer
        open={dialogs.progress}
        updateRequired={updateRequired}
        onClose={on.closeProgress}
        onAction={onAction}
      />
      {userName && (
        <ProfileEditor
          open={dialogs.profileEditor}
          userName={userName}
          platformUserId={platformUserId}
          onClose={on.closeEditor}
          onSaved={profileSaved}
        />
      )}
      <ChangelogDialog post={openPost} onClose={closePost} />
      <Survey enabled={inside && userName !== null} />
      <Settings open={dialogs.settings} onClose={on.closeSettings} onFullCheck={fullCheck} />
    </div>
  );
}
