import { useCallback, useMemo, useState, type CSSProperties } from "react";
import cover from "./assets/industrial-city.jpg";
import { accountStore } from "./account/accountStore";
import { insideLauncher } from "./shared/bridge";
import { LaunchBar } from "./launch/LaunchBar";
import { SelfUpdateWidget } from "./self-update/SelfUpdateWidget";
import { Sidebar } from "./frame/Sidebar";
import { TitleBar } from "./frame/TitleBar";
import { game } from "./launch/game";
import { useAccount } from "./account/useAccount";
import { useDialogs } from "./frame/useDialogs";
import { useNavigation } from "./frame/useNavigation";
import { useAppearance, useSelfUpdate, useUpdateRequired } from "./frame/useStartup";
import { useNews } from "./news/useNews";
import { useServerStatus } from "./home/useServerStatus";
import { poller, useStatusPolling } from "./launch/useStatus";
import { displayNameOf, initialsOf, profileView } from "./profile/profileView";
import { About } from "./about/About";
import { Home } from "./home/Home";
import { News } from "./news/News";
import { Profile } from "./profile/Profile";
import { AppDialogs } from "./frame/AppDialogs";
import { runAction, type GameAction } from "./launch/status";
import { accountChip, actionStep } from "./app";
import type { NewsItem } from "./news/news";

// One element for every render, so the memoised bar is not re-rendered for a new child.
const SELF_UPDATE = <SelfUpdateWidget />;

export function App() {
  const inside = insideLauncher();
  const { page, area, navigate } = useNavigation();
  const [dialogs, dialog] = useDialogs();
  const [openPost, setOpenPost] = useState<NewsItem | null>(null);

  useStatusPolling(inside);
  const [news, reloadNews] = useNews();
  const server = useServerStatus();
  const updateRequired = useUpdateRequired();
  const goHome = useCallback(() => navigate("home"), [navigate]);
  const account = useAccount();
  const { userName, platformUserId, loggingOut, settings, profile, profileFailed, days } = account;
  useAppearance(userName);
  useSelfUpdate();

  const onAction = useCallback(
    (action: GameAction) => {
      const step = actionStep({ signedIn: userName !== null, loggingOut, updateRequired }, action);
      if (step === "signIn") dialog.open("signIn");
      else if (step === "run") void runAction(poller, action, { prepare: game.prepare, start: game.start });
    },
    [userName, loggingOut, updateRequired, dialog],
  );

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
      logout: () => void accountStore.logout().then((ended) => ended && goHome()),
    }),
    [navigate, dialog, goHome],
  );

  const displayName = displayNameOf({ userName, settings, answer: profile });
  const skinData = profile?.skinData;
  const initials = initialsOf(settings.displayName || displayName);
  const chip = useMemo(() => accountChip(userName, displayName, initials, skinData, loggingOut), [userName, displayName, initials, skinData, loggingOut]);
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
        {/* Focusable, so focus has a place in the page when a dialog's opener is gone. */}
        <main className="page-area" ref={area} tabIndex={-1}>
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
                days={days}
                platformUserId={platformUserId}
                loggingOut={loggingOut}
                onSignIn={on.signIn}
                onEdit={on.edit}
                onLogout={on.logout}
              />
            )}
            {page === "about" && <About onHome={goHome} />}
          </div>
        </main>
        <LaunchBar signedIn={userName !== null} locked={loggingOut} updateRequired={updateRequired} onAction={onAction} onDetails={on.details}>
          {SELF_UPDATE}
        </LaunchBar>
      </div>
      <AppDialogs
        dialogs={dialogs}
        dialog={dialog}
        account={account}
        updateRequired={updateRequired}
        openPost={openPost}
        onClosePost={setOpenPost}
        onAction={onAction}
        inside={inside}
      />
    </div>
  );
}
