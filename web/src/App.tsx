import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties } from "react";
import cover from "./assets/industrial-city.jpg";
import { accountStore } from "./accountStore";
import { applyAppearance, APPEARANCE_EVENT } from "./appearance";
import { GAME_JOB_EVENT, insideLauncher, listen } from "./bridge";
import { LaunchBar } from "./frame/LaunchBar";
import { SelfUpdateWidget, startSelfUpdate } from "./frame/SelfUpdateWidget";
import { Sidebar } from "./frame/Sidebar";
import { TitleBar } from "./frame/TitleBar";
import { checkGameStatus, game, type GameStatus } from "./game";
import { loadNews, markSeen, type NewsItem } from "./news";
import type { PageId } from "./pages";
import { loadProfile, PROFILE_REFRESH_MS, type ProfileAnswer } from "./profile";
import { readProfileSettings } from "./profileSettings";
import { displayNameOf, initialsOf, profileView } from "./profileView";
import { About } from "./screens/About";
import { ChangelogDialog } from "./screens/ChangelogDialog";
import { Home } from "./screens/Home";
import { News } from "./screens/News";
import { ProgressDrawer } from "./screens/ProgressDrawer";
import { Profile } from "./screens/Profile";
import { ProfileEditor } from "./screens/ProfileEditor";
import { RegistrationDialog } from "./screens/RegistrationDialog";
import { SettingsPanel } from "./screens/SettingsPanel";
import { SignInDialog } from "./screens/SignInDialog";
import { SurveyDialog } from "./screens/SurveyDialog";
import { checkingCard, startServerStatus, type ServerStatus } from "./serverStatus";
import { runAction, StatusPoller, type GameAction } from "./status";
import { onUpdateRequired } from "./updateRequired";

const poller = new StatusPoller({
  gameStatus: game.status,
  updateStatus: game.updateStatus,
  hidden: () => document.hidden,
});

type Dialog = "signIn" | "registration" | "profileEditor" | "settings" | "progress";

export function App() {
  const inside = insideLauncher();
  const [page, setPage] = useState<PageId>("home");
  const scroll = useRef(new Map<PageId, number>());
  const area = useRef<HTMLElement>(null);
  const [userName, setUserName] = useState<string | null>(accountStore.userName);
  const [settings, setSettings] = useState(() => readProfileSettings(accountStore.userName));
  const [profile, setProfile] = useState<ProfileAnswer | null>(null);
  const [profileFailed, setProfileFailed] = useState(false);
  const [server, setServer] = useState<ServerStatus>(checkingCard);
  const [news, setNews] = useState<{ items: NewsItem[]; loading: boolean; error: boolean }>({ items: [], loading: true, error: false });
  const [newsReload, setNewsReload] = useState(0);
  const [openPost, setOpenPost] = useState<NewsItem | null>(null);
  const [dialogs, setDialogs] = useState<Record<Dialog, boolean>>({
    signIn: false,
    registration: false,
    profileEditor: false,
    settings: false,
    progress: false,
  });
  const [updateRequired, setUpdateRequired] = useState(false);
  const [initialLogin, setInitialLogin] = useState("");
  const status = useSyncExternalStore(poller.subscribe, poller.get);

  const setDialog = useCallback((name: Dialog, open: boolean) => setDialogs((d) => ({ ...d, [name]: open })), []);

  const signInLocally = useCallback(
    (name: string) => {
      setUserName(name);
      setSettings(readProfileSettings(name));
      setDialogs((d) => ({ ...d, signIn: false, registration: false }));
    },
    [],
  );

  // Appearance: now, when the user changes, and when a view announces a change.
  useEffect(() => {
    const apply = () => applyAppearance(accountStore.platformUserId);
    apply();
    window.addEventListener(APPEARANCE_EVENT, apply);
    return () => window.removeEventListener(APPEARANCE_EVENT, apply);
  }, [userName]);

  // Polling of the game status and update progress.
  useEffect(() => {
    if (!inside) return;
    poller.start();
    const refresh = () => void poller.refresh();
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    let live = true;
    let stop: (() => Promise<void>) | undefined;
    listen<GameStatus>(GAME_JOB_EVENT, (event) => {
      try {
        poller.showGame(checkGameStatus(event.payload));
      } catch {
        // A payload of another shape is not shown; the refresh below still runs.
      }
      void poller.refresh();
    }).then(
      (unlisten) => (live ? (stop = unlisten) : void unlisten().catch(() => undefined)),
      () => undefined,
    );
    return () => {
      live = false;
      poller.stop();
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
      void stop?.().catch(() => undefined);
    };
  }, [inside]);

  // News, now and whenever the reload counter rises.
  useEffect(() => {
    let live = true;
    setNews((n) => ({ ...n, loading: true, error: false }));
    loadNews().then(
      (items) => live && setNews({ items, loading: false, error: false }),
      () => live && setNews({ items: [], loading: false, error: true }),
    );
    return () => {
      live = false;
    };
  }, [newsReload]);

  useEffect(() => startServerStatus(setServer), []);
  useEffect(() => onUpdateRequired(setUpdateRequired), []);

  // The sign-in the native side kept from an earlier start.
  useEffect(() => {
    let live = true;
    accountStore.restore().then(
      (account) => live && account && signInLocally(account.username),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [signInLocally]);

  useEffect(() => startSelfUpdate(), []);

  // While signed in: the profile now and 60 s after each attempt; signing out clears it.
  useEffect(() => {
    setProfile(null);
    setProfileFailed(false);
    if (!userName) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const refresh = async () => {
      try {
        const answer = await loadProfile();
        if (!live) return;
        setProfile(answer);
        setProfileFailed(false);
      } catch {
        if (!live) return;
        setProfileFailed(true);
      }
      timer = setTimeout(refresh, PROFILE_REFRESH_MS);
    };
    void refresh();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [userName]);

  const navigate = (next: PageId) => {
    if (area.current) scroll.current.set(page, area.current.scrollTop);
    setPage(next);
    requestAnimationFrame(() => {
      if (area.current) area.current.scrollTop = scroll.current.get(next) ?? 0;
    });
  };

  const logout = async () => {
    try {
      await game.logout();
    } catch {
      // The native side's logout never fails; the device logout below still runs.
    }
    try {
      await accountStore.logout();
    } catch {
      // Signed out on this page either way.
    }
    setPage("home");
    setUserName(null);
    setSettings(readProfileSettings(null));
  };

  const onAction = (action: GameAction) => {
    if (!userName) return setDialog("signIn", true);
    if (action === "launch" && updateRequired) return;
    void runAction(poller, action, { prepare: game.prepare, start: game.start });
  };

  const displayName = displayNameOf({ userName, settings, answer: profile });
  const skinData = profile?.skinData;
  const account = useMemo(
    () => (userName ? { displayName, initials: initialsOf(settings.displayName || displayName), skinData } : null),
    [userName, displayName, settings.displayName, skinData],
  );
  const view = profileView({ userName, platformUserId: accountStore.platformUserId, settings, answer: profile, failed: profileFailed });
  const gameBusy = status.game.state === "RUNNING" || status.game.state === "STARTING";

  const closePost = () => {
    if (openPost) markSeen(openPost);
    setOpenPost(null);
  };

  // The settings panel's full check: the progress drawer and a "check" when signed in.
  const fullCheck = () => {
    setDialog("settings", false);
    if (!userName) return setDialog("signIn", true);
    setDialog("progress", true);
    onAction("check");
  };

  return (
    <div className="shell" style={{ "--hero-image": `url("${cover}")` } as CSSProperties}>
      <Sidebar page={page} onNavigate={navigate} onSettings={() => setDialog("settings", true)} account={account} />
      <div className="content">
        <TitleBar page={page} />
        <main className="page-area" ref={area}>
          <div className="page-content" key={page}>
            {page === "home" && (
              <Home
                signedIn={userName !== null}
                displayName={displayName}
                initials={account?.initials ?? ""}
                skinData={skinData}
                city={view.city}
                server={server}
                news={news}
                onProfile={() => navigate("profile")}
                onRegister={() => setDialog("registration", true)}
                onAllNews={() => navigate("news")}
                onPost={setOpenPost}
              />
            )}
            {page === "news" && (
              <News news={news} scrollArea={() => area.current} onHome={() => navigate("home")} onReload={() => setNewsReload((n) => n + 1)} />
            )}
            {page === "profile" && (
              <Profile
                signedIn={userName !== null}
                view={view}
                skinData={skinData}
                registeredAt={profile?.profile.registeredAt}
                platformUserId={accountStore.platformUserId}
                onSignIn={() => setDialog("signIn", true)}
                onEdit={() => setDialog("profileEditor", true)}
                onLogout={() => void logout()}
              />
            )}
            {page === "about" && <About onHome={() => navigate("home")} />}
          </div>
        </main>
        <LaunchBar
          signedIn={userName !== null}
          game={status.game}
          progress={status.progress}
          updateRequired={updateRequired}
          lastAction={status.lastAction}
          onAction={onAction}
          onDetails={() => setDialog("progress", true)}
        >
          <SelfUpdateWidget />
        </LaunchBar>
      </div>
      <SignInDialog
        open={dialogs.signIn}
        initialLogin={initialLogin}
        onClose={() => setDialog("signIn", false)}
        onRegister={() => setDialogs((d) => ({ ...d, signIn: false, registration: true }))}
        onSignedIn={(signed) => signInLocally(signed.username)}
      />
      <RegistrationDialog
        open={dialogs.registration}
        onClose={() => setDialog("registration", false)}
        onSignIn={() => setDialogs((d) => ({ ...d, registration: false, signIn: true }))}
        onCompleted={(login) => {
          setInitialLogin(login);
          setDialogs((d) => ({ ...d, registration: false, signIn: true }));
        }}
      />
      <ProgressDrawer
        open={dialogs.progress}
        game={status.game}
        progress={status.progress}
        updateRequired={updateRequired}
        lastAction={status.lastAction}
        onClose={() => setDialog("progress", false)}
        onAction={onAction}
      />
      {userName && (
        <ProfileEditor
          open={dialogs.profileEditor}
          userName={userName}
          platformUserId={accountStore.platformUserId}
          onClose={() => setDialog("profileEditor", false)}
          onSaved={() => {
            setSettings(readProfileSettings(userName));
            setDialog("profileEditor", false);
          }}
        />
      )}
      <ChangelogDialog post={openPost} onClose={closePost} />
      <SurveyDialog enabled={inside && userName !== null && !gameBusy} />
      <SettingsPanel open={dialogs.settings} gameBusy={gameBusy} onClose={() => setDialog("settings", false)} onFullCheck={fullCheck} />
    </div>
  );
}
