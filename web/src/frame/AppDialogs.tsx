import { useCallback, useMemo, useState } from "react";
import type { Account } from "../account/useAccount";
import { useGameBusy } from "../launch/useStatus";
import type { GameAction } from "../launch/status";
import { markSeen, type NewsItem } from "../news/news";
import { ChangelogDialog } from "../news/ChangelogDialog";
import { ProgressDrawer } from "../launch/ProgressDrawer";
import { ProfileEditor } from "../profile/ProfileEditor";
import { RegistrationDialog } from "../account/RegistrationDialog";
import { SettingsPanel } from "../settings/SettingsPanel";
import { SignInDialog } from "../account/SignInDialog";
import { SurveyDialog } from "../survey/SurveyDialog";
import type { Dialog, DialogSwitches } from "./useDialogs";

// The dialogs that show whether a game is starting or running, each subscribed to that
// flag alone. Neither acts for the player during a logout.
function Survey({ enabled }: { enabled: boolean }) {
  const busy = useGameBusy();
  return <SurveyDialog enabled={enabled && !busy} />;
}

function Settings({ open, locked, onClose, onFullCheck }: { open: boolean; locked: boolean; onClose: () => void; onFullCheck: () => void }) {
  const busy = useGameBusy();
  return <SettingsPanel open={open} fullCheckOff={busy || locked} onClose={onClose} onFullCheck={onFullCheck} />;
}

interface DialogsProps {
  dialogs: Record<Dialog, boolean>;
  dialog: DialogSwitches;
  account: Account;
  updateRequired: boolean;
  openPost: NewsItem | null;
  onClosePost: (post: null) => void;
  onAction: (action: GameAction) => void;
  inside: boolean;
}

// Every dialog of the page, each open as the root says.
export function AppDialogs({ dialogs, dialog, account, updateRequired, openPost, onClosePost, onAction, inside }: DialogsProps) {
  const { userName, platformUserId, loggingOut, reloadSettings } = account;
  const [handedLogin, setHandedLogin] = useState("");

  const on = useMemo(
    () => ({
      closeSignIn: () => dialog.close("signIn"),
      closeRegistration: () => dialog.close("registration"),
      closeProgress: () => dialog.close("progress"),
      closeEditor: () => dialog.close("profileEditor"),
      closeSettings: () => dialog.close("settings"),
      signInToRegistration: () => dialog.swap("signIn", "registration"),
      registrationToSignIn: () => dialog.swap("registration", "signIn"),
      signedIn: () => dialog.closeSignIn(),
      registered: (login: string) => {
        setHandedLogin(login);
        dialog.swap("registration", "signIn");
      },
    }),
    [dialog],
  );

  // The settings panel's full check: the progress drawer and a "check" when signed in.
  const fullCheck = useCallback(() => {
    if (loggingOut) return;
    dialog.close("settings");
    if (!userName) return dialog.open("signIn");
    dialog.open("progress");
    onAction("check");
  }, [dialog, userName, loggingOut, onAction]);
  const profileSaved = useCallback(() => {
    reloadSettings();
    dialog.close("profileEditor");
  }, [reloadSettings, dialog]);
  const closePost = useCallback(() => {
    if (openPost) markSeen(openPost);
    onClosePost(null);
  }, [openPost, onClosePost]);

  return (
    <>
      <SignInDialog open={dialogs.signIn} handedLogin={handedLogin} onClose={on.closeSignIn} onRegister={on.signInToRegistration} onSignedIn={on.signedIn} />
      <RegistrationDialog open={dialogs.registration} onClose={on.closeRegistration} onSignIn={on.registrationToSignIn} onCompleted={on.registered} />
      <ProgressDrawer open={dialogs.progress} updateRequired={updateRequired} locked={loggingOut} onClose={on.closeProgress} onAction={onAction} />
      {userName && <ProfileEditor open={dialogs.profileEditor} userName={userName} platformUserId={platformUserId} onClose={on.closeEditor} onSaved={profileSaved} />}
      <ChangelogDialog post={openPost} onClose={closePost} />
      <Survey enabled={inside && userName !== null && !loggingOut} />
      <Settings open={dialogs.settings} locked={loggingOut} onClose={on.closeSettings} onFullCheck={fullCheck} />
    </>
  );
}
