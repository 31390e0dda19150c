import { useCallback, useEffect, useRef, useState } from "react";
import { Maximize2, Minimize2, Minus, PanelRightClose, X } from "lucide-react";
import { insideLauncher, mainWindow } from "../shared/bridge";

const QUERY_FAILED = "Не удалось определить состояние окна.";
const WATCH_FAILED = "Не удалось отслеживать состояние окна.";
const OPERATION_FAILED = "Не удалось изменить окно. Попробуйте ещё раз.";

type Operation = "hide" | "minimize" | "maximize" | "close";

// Hide to tray, minimize, maximize or restore, close: each through the bridge, one at a time.
export function WindowButtons() {
  const inside = insideLauncher();
  const [maximized, setMaximized] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  // Asks of the window's state overlap (a resize while a toggle's own ask is under way):
  // only the newest one's answer is shown.
  const asks = useRef(0);
  const askMaximized = useCallback(async (failure: string, live: () => boolean = () => true) => {
    const ask = ++asks.current;
    try {
      const value = await mainWindow.isMaximized();
      if (live() && ask === asks.current) setMaximized(value === true);
    } catch {
      if (live() && ask === asks.current) setError(failure);
    }
  }, []);

  useEffect(() => {
    if (!inside) return;
    let live = true;
    let stop: (() => Promise<void>) | undefined;
    const ask = (failure: string) => askMaximized(failure, () => live);
    void ask(QUERY_FAILED);
    mainWindow.onResized(() => void ask(QUERY_FAILED)).then(
      (unlisten) => (live ? (stop = unlisten) : void unlisten().catch(() => undefined)),
      () => live && setError(WATCH_FAILED),
    );
    return () => {
      live = false;
      void stop?.().catch(() => undefined);
    };
  }, [inside, askMaximized]);

  const run = async (operation: Operation) => {
    if (running) return;
    setRunning(true);
    setError("");
    try {
      if (operation === "hide") await mainWindow.hide();
      else if (operation === "minimize") await mainWindow.minimize();
      else if (operation === "close") await mainWindow.close();
      else {
        await mainWindow.toggleMaximize();
        await askMaximized(OPERATION_FAILED);
      }
    } catch {
      setError(OPERATION_FAILED);
    } finally {
      setRunning(false);
    }
  };

  const disabled = !inside || running;
  const maximizeLabel = maximized ? "Восстановить" : "Развернуть";
  return (
    <div className="window-controls">
      {error && (
        <span className="window-error" role="alert">
          {error}
        </span>
      )}
      <div className="window-buttons">
        <button type="button" aria-label="Скрыть в трей" title="Скрыть в трей" disabled={disabled} onClick={() => void run("hide")}>
          <PanelRightClose size={16} aria-hidden="true" />
        </button>
        <button type="button" aria-label="Свернуть" title="Свернуть" disabled={disabled} onClick={() => void run("minimize")}>
          <Minus size={16} aria-hidden="true" />
        </button>
        <button
          type="button"
          aria-label={maximizeLabel}
          title={maximizeLabel}
          aria-pressed={maximized}
          disabled={disabled}
          onClick={() => void run("maximize")}
        >
          {maximized ? <Minimize2 size={16} aria-hidden="true" /> : <Maximize2 size={16} aria-hidden="true" />}
        </button>
        <button
          type="button"
          className="window-close"
          aria-label="Закрыть"
          title="Закрыть Launcher"
          disabled={disabled}
          onClick={() => void run("close")}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
