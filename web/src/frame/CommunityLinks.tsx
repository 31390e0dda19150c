import { useState } from "react";
import { MessageCircle, Send } from "lucide-react";
import { invoke, shellMarker } from "../shared/bridge";
import { config } from "../shared/config";
import { useOneAtATime } from "../shared/useOneAtATime";

const OPEN_FAILED = "Не удалось открыть ссылку. Попробуйте ещё раз.";

type Kind = "discord" | "telegram";

export function CommunityLinks() {
  const [error, setError] = useState("");
  const once = useOneAtATime();
  const open = async (kind: Kind) => {
    setError("");
    try {
      if (shellMarker()) await once(() => invoke("open_community", { kind }));
      else {
        const link = kind === "discord" ? config.discordLink : config.telegramLink;
        window.open(link, "_blank", "noopener,noreferrer");
      }
    } catch {
      setError(OPEN_FAILED);
    }
  };
  return (
    <div className="community">
      <span className="caption">Сообщество</span>
      <button type="button" title="Discord · Сообщество" aria-label="Открыть Discord — Сообщество" onClick={() => void open("discord")}>
        <MessageCircle size={16} aria-hidden="true" /> Discord
      </button>
      <button type="button" title="Telegram · Бот и помощь" aria-label="Открыть Telegram — Бот и помощь" onClick={() => void open("telegram")}>
        <Send size={16} aria-hidden="true" /> Telegram
      </button>
      {error && (
        <span className="community-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
