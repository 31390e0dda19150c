// The signed-in player: the sign-in kept from an earlier start, the profile refreshed
// while signed in, the stored profile settings, and logout.
import { useCallback, useEffect, useState } from "react";
import { accountStore, useAccountState } from "./accountStore";
import { loadProfile, PROFILE_REFRESH_MS, type ProfileAnswer } from "../profile/profile";
import { readProfileSettings, type ProfileSettings } from "../profile/profileSettings";
import { daysSince } from "../profile/profileView";
import { poll } from "../shared/poll";
import { useJsonState } from "../shared/useJsonState";

export interface Account {
  userName: string | null;
  platformUserId: string | null;
  loggingOut: boolean;
  settings: ProfileSettings;
  profile: ProfileAnswer | null;
  profileFailed: boolean;
  days: number; // days since registration when the profile last came, or -1
  reloadSettings: () => void;
}

export function useAccount(): Account {
  const { account, loggingOut } = useAccountState();
  const userName = account?.username ?? null;
  const [stored, setStored] = useState(() => ({ userName, settings: readProfileSettings(userName) }));
  const [profile, setProfile] = useJsonState<ProfileAnswer | null>(null);
  const [profileFailed, setProfileFailed] = useJsonState(false);
  const [days, setDays] = useJsonState(-1);
  // The settings stored for this player: read again for another player, and after the
  // editor saved them.
  if (stored.userName !== userName) setStored({ userName, settings: readProfileSettings(userName) });
  const settings = stored.userName === userName ? stored.settings : readProfileSettings(userName);

  // The sign-in the native side kept from an earlier start.
  useEffect(() => {
    accountStore.restore().catch(() => undefined);
  }, []);

  // While signed in: the profile now and 60 s after each attempt; signing out clears it.
  // An answer equal to the last one keeps it, so an unchanged refresh renders nothing.
  useEffect(() => {
    setProfile(null);
    setProfileFailed(false);
    setDays(-1);
    if (!userName) return;
    const stop = new AbortController();
    poll(
      () => loadProfile(),
      (outcome) => {
        if (outcome.ok) {
          setProfile(outcome.value);
          setDays(daysSince(outcome.value.profile.registeredAt, Date.now()));
        }
        setProfileFailed(!outcome.ok);
        return PROFILE_REFRESH_MS;
      },
      stop.signal,
    );
    return () => stop.abort();
  }, [userName, setProfile, setProfileFailed, setDays]);

  const reloadSettings = useCallback(() => {
    const name = accountStore.userName;
    setStored({ userName: name, settings: readProfileSettings(name) });
  }, []);

  return { userName, platformUserId: account?.platformUserId ?? null, loggingOut, settings, profile, profileFailed, days, reloadSettings };
}
