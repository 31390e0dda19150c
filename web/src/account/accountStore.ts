// The signed-in account of the page, kept in memory only.
import { insideLauncher } from "../shared/bridge";
import { abortError } from "../shared/abort";
import { beginDevice, cancelDevice, logoutDevice, pollDevice, restoreDevice, type Account, type PendingDevice } from "./deviceClient";
import { readKey, removeKey, removeRetiredKeys, STORAGE_KEYS, writeKey } from "../shared/storage";

export class AccountStore {
  private account: Account | null = null;

  constructor() {
    removeRetiredKeys();
  }

  get userName(): string | null {
    return this.account?.username ?? null;
  }

  get platformUserId(): string | null {
    return this.account?.platformUserId ?? null;
  }

  rememberedLogin(): string {
    return readKey(STORAGE_KEYS.rememberedUsername) ?? "";
  }

  signIn(account: Account | null): void {
    this.account = account;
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
    if (account) this.account = account;
    return account;
  }

  async restore(): Promise<Account | null> {
    if (!insideLauncher()) return null;
    this.account = await restoreDevice();
    return this.account;
  }

  async logout(): Promise<void> {
    this.account = null;
    if (insideLauncher()) await logoutDevice();
  }
}

export const accountStore = new AccountStore();
