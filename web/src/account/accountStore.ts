// The signed-in account of the page, kept in memory only. Views read it through a
// subscription, so every view changes with it in one render; a logout keeps the account
// shown, marked as ending, until both of its commands have answered.
import { useSyncExternalStore } from "react";
import { insideLauncher } from "../shared/bridge";
import { abortError } from "../shared/abort";
import { game } from "../launch/game";
import { beginDevice, cancelDevice, logoutDevice, pollDevice, restoreDevice, type Account, type PendingDevice } from "./deviceClient";
import { readKey, removeKey, removeRetiredKeys, STORAGE_KEYS, writeKey } from "../shared/storage";

export interface AccountState {
  account: Account | null;
  loggingOut: boolean;
}

export class AccountStore {
  private state: AccountState = { account: null, loggingOut: false };
  private listeners = new Set<() => void>();

  constructor() {
    removeRetiredKeys();
  }

  get = (): AccountState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get userName(): string | null {
    return this.state.account?.username ?? null;
  }

  get platformUserId(): string | null {
    return this.state.account?.platformUserId ?? null;
  }

  rememberedLogin(): string {
    return readKey(STORAGE_KEYS.rememberedUsername) ?? "";
  }

  signIn(account: Account | null): void {
    this.set({ account, loggingOut: false });
  }

  // Starts a device sign-in; a login given up meanwhile cancels it again.
  async login(login: string, password: string, remember: boolean, signal: AbortSignal): Promise<PendingDevice> {
    const pending = await beginDevice(login, password);
    if (signal.aborted) {
      void cancelDevice().catch(() => undefined);
      throw abortError();
    }
    if (remember) writeKey(STORAGE_KEYS.rememberedUsername, login.trim());
    else removeKey(STORAGE_KEYS.rememberedUsername);
    return pending;
  }

  async finishDevice(signal: AbortSignal): Promise<Account | null> {
    const account = await pollDevice();
    if (signal.aborted) throw abortError();
    if (account) this.signIn(account);
    return account;
  }

  async restore(): Promise<Account | null> {
    if (!insideLauncher()) return null;
    const account = await restoreDevice();
    this.signIn(account);
    return account;
  }

  // The game's sign-in ends first, then the device's; a logout already under way is not
  // sent again (false). Signed out on this page whatever either answers.
  async logout(): Promise<boolean> {
    if (this.state.loggingOut || !this.state.account) return false;
    this.set({ ...this.state, loggingOut: true });
    try {
      await game.logout();
    } catch {
      // The native side's logout never fails; the device logout below still runs.
    }
    try {
      if (insideLauncher()) await logoutDevice();
    } catch {
      // Signed out on this page either way.
    }
    this.set({ account: null, loggingOut: false });
    return true;
  }

  private set(next: AccountState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}

export const accountStore = new AccountStore();

export function useAccountState(): AccountState {
  return useSyncExternalStore(accountStore.subscribe, accountStore.get);
}
