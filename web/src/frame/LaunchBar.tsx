import { LogIn, Play } from "lucide-react";
import type { GameAction } from "../status";
import type { GameStatus } from "../game";

interface LaunchBarProps {
  signedIn: boolean;
  game: GameStatus;
  onAction: (action: GameAction) => void;
}

export function LaunchBar({ signedIn, game, onAction }: LaunchBarProps) {
  const working = game.state === "STARTING" || game.state === "RUNNING";
  return (
    <footer className="launchbar">
      <div className="launch-status" data-state={game.state}>
        <span className="launch-line">{signedIn ? game.message : "Первый вход"}</span>
      </div>
      <div className="self-update" data-slot="self-update" />
      <button type="button" className="primary launch-primary" disabled={working} onClick={() => onAction("launch")}>
        {signedIn ? <Play size={18} aria-hidden="true" /> : <LogIn size={18} aria-hidden="true" />}
        {signedIn ? "Играть" : "Войти"}
      </button>
    </footer>
  );
}
