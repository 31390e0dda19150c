// Opens a Telegram link: through the launcher inside it, in a new tab outside.
import { isTelegramLink } from "./accountChecks";
import { AccountError } from "./accountErrors";
import { insideLauncher, invoke } from "../shared/bridge";

export async function openTelegram(link: string): Promise<void> {
  if (!isTelegramLink(link)) throw new AccountError("INVALID_RESPONSE");
  if (insideLauncher()) await invoke("open_telegram", { link });
  else window.open(link, "_blank", "noopener,noreferrer");
}
