import { useEffect, useState } from "react";
import { Info, Minus, X } from "lucide-react";
import cover from "./assets/industrial-city.jpg";
import { insideLauncher, invoke, mainWindow } from "./bridge";

interface BuildInfo {
  version: string;
  buildId: string;
  api: string;
  gameTls: string;
}

type Load = { kind: "loading" } | { kind: "ready"; info: BuildInfo } | { kind: "failed"; error: string };

// A first screen: the launcher's build information, asked through the native bridge.
export function App() {
  const inside = insideLauncher();
  const [load, setLoad] = useState<Load>(inside ? { kind: "loading" } : { kind: "failed", error: "Откройте страницу в Launcher." });

  useEffect(() => {
    if (!inside) return;
    let live = true;
    invoke<BuildInfo>("launcher_build_info").then(
      (info) => live && setLoad({ kind: "ready", info }),
      (error: unknown) => live && setLoad({ kind: "failed", error: String(error) }),
    );
    return () => {
      live = false;
    };
  }, [inside]);

  return (
    <div className="shell" style={{ ["--hero-image" as string]: `url("${cover}")` }}>
      <header className="titlebar">
        <span className="breadcrumb">BRANTOVER / Главная</span>
        <div className="window-buttons">
          <button type="button" title="Свернуть" aria-label="Свернуть" disabled={!inside} onClick={() => void mainWindow.minimize().catch(() => undefined)}>
            <Minus size={16} />
          </button>
          <button type="button" title="Закрыть Launcher" aria-label="Закрыть" disabled={!inside} onClick={() => void mainWindow.close().catch(() => undefined)}>
            <X size={16} />
          </button>
        </div>
      </header>
      <main className="hero">
        <p className="eyebrow">Minecraft 1.21.1 · Create · Alpha</p>
        <h1>BRANTOVER</h1>
        <section className="card" aria-live="polite">
          <Info size={18} aria-hidden="true" />
          {load.kind === "loading" && <span>Загрузка…</span>}
          {load.kind === "ready" && (
            <span id="build-info" data-version={load.info.version}>
              Версия {load.info.version} · {load.info.buildId}
            </span>
          )}
          {load.kind === "failed" && <span id="build-error">{load.error}</span>}
        </section>
      </main>
    </div>
  );
}
