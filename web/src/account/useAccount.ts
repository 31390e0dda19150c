// The signed-in player: the sign-in kept from an earlier start, the profile refreshed
// while signed in, the stored profile settings, and logout.
import { useCallback, useEffect, useState } from "react";
import { accountStore } from "./accountStore";
import { game } from "../launch/game";
import { loadProfile, PROFILE_REFRESH_MS, type ProfileAnswer } from "../profile/profile";
import { readProfileSettings, type ProfileSettings } from "../profile/profileSettings";
import { useJsonState } from "../shared/useJsonState";

export interface Account {
  userName: string | null;
  settings: ProfileSettings;
  profile: ProfileAnswer | null;
  profileFailed: boolean;
  signInLocally: (name: string) => void;
  logout: () => Promise<void>;
  reloadSettings: () => void;
}

// `signedIn` runs after each local sign-in, `signedOut` once a logout has ended; both
// must keep their identity.
export function useAccount(signedIn: () => void, signedOut: () => void): Account {
  const [userName, setUserName] = useState<string | null>(accountStore.userName);
  const [settings, setSettings] = useState(() => readProfileSettings(accountStore.userName));
  const [profile, setProfile] = useJsonState<ProfileAnswer | null>(null);
  const [profileFailed, setProfileFailed] = useJsonState(false);

  const signInLocally = useCallback(
    (name: string) => {
      setUserName(name);
      setSettings(readProfileSettings(name));
      signedIn();
    },
    [signedIn],
  );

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

  // While signed in: the profile now and 60 s after each attempt; signing out clears it.
  // An answer equal to the last one keeps it, so an unchanged refresh renders nothing.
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
      timer = setTimeout(() => void refresh(), PROFILE_REFRESH_MS);
    };
    void refresh();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [userName, setProfile, setProfileFailed]);

  const logout = useCallback(async () => {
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
    signedOut();
    setUserName(null);
    setSettings(readProfileSettings(null));
  }, [signedOut]);

  const reloadSettings = useCallback(() => setSettings(readProfileSettings(accountStore.userName)), []);

  return { userName, settings, profile, profileFailed, signInLocally, logout, reloadSettings };
}
