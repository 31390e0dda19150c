// The signed-in account of the page, kept in memory only.
import { insideLauncher } from "./bridge";
import { logoutDevice, restoreDevice, type Account } from "./deviceClient";
import { readKey, removeRetiredKeys, STORAGE_KEYS } from "./storage";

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
