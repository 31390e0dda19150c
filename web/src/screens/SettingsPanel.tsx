import { useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { announceAppearance } from "../appearance";
import { insideLauncher } from "../bridge";
import { Modal } from "../frame/Modal";
import {
  isDirty,
  launcherCommands,
  memoryAlert,
  MIN_MEMORY_GB,
  RESOLUTIONS,
  resolutionOf,
  sliderMax,
  TEXTS,
  withResolution,
  type LauncherSettings,
  type MemoryInfo,
} from "../launcherSettings";
import { STORAGE_KEYS, writeKey } from "../storage";
import { Switch } from "./Switch";

interface SettingsProps {
  open: boolean;
  gameBusy: boolean;
  onClose: () => void;
  onFullCheck: () => void;
}

const motionIsMinimal = () => document.documentElement.dataset.motion === "minimal";

export function SettingsPanel({ open, gameBusy, onClose, onFullCheck }: SettingsProps) {
  const [memory, setMemory] = useState<MemoryInfo | null>(null);
  const [loaded, setLoaded] = useState<LauncherSettings | null>(null);
  const [copy, setCopy] = useState<LauncherSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState("");
  const [minimal, setMinimal] = useState(motionIsMinimal);
  const [discord, setDiscord] = useState<boolean | null>(null);
  const [discordBusy, setDiscordBusy] = useState(false);
  const live = useRef(false);

  // Each opening: a clear note, the motion state of the document, then the native values.
  useEffect(() => {
    if (!open) return;
    live.current = true;
    setNote("");
    setMinimal(motionIsMinimal());
    setMemory(null);
    setLoaded(null);
    setCopy(null);
    setDiscord(null);
    if (!insideLauncher()) {
      setNote(TEXTS.unavailable);
      return;
    }
    launcherCommands.memory().then(
      (m) => live.current && setMemory(m),
      () => undefined,
    );
    launcherCommands.settings().then(
      (s) => {
        if (!live.current) return;
        setLoaded(s);
        setCopy(s);
      },
      () => live.current && setNote(TEXTS.unavailable),
    );
    launcherCommands.discordEnabled().then(
      (on) => live.current && setDiscord(on),
      () => live.current && setNote(TEXTS.discordUnavailable),
    );
    return () => {
      live.current = false;
    };
  }, [open]);

  const edit = (change: Partial<LauncherSettings> | ((s: LauncherSettings) => LauncherSettings)) => {
    if (!copy) return;
    setCopy(typeof change === "function" ? change(copy) : { ...copy, ...change });
    setNote("");
  };

  const dirty = copy !== null && loaded !== null && isDirty(copy, loaded);
  const gameLocked = copy === null || saving;

  const save = async () => {
    if (!dirty || saving || !copy) return;
    setSaving(true);
    try {
      await launcherCommands.save(copy);
      if (!live.current) return;
      setLoaded(copy);
      setNote(TEXTS.saved);
    } catch {
      if (live.current) setNote(TEXTS.saveFailed);
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const toggleMotion = () => {
    const next = !minimal;
    if (!writeKey(STORAGE_KEYS.motion, next ? "minimal" : "normal")) return setNote(TEXTS.motionFailed);
    document.documentElement.dataset.motion = next ? "minimal" : "normal";
    setMinimal(next);
    announceAppearance();
  };

  const toggleDiscord = async () => {
    if (discord === null || discordBusy) return;
    setDiscordBusy(true);
    try {
      await launcherCommands.saveDiscord(!discord);
      if (live.current) setDiscord(!discord);
    } catch {
      if (live.current) setNote(TEXTS.discordFailed);
    } finally {
      if (live.current) setDiscordBusy(false);
    }
  };

  const openFolder = () => launcherCommands.openGameFolder().catch(() => live.current && setNote(TEXTS.folderFailed));

  const memoryOff = gameLocked || memory === null || memory.maxGb < MIN_MEMORY_GB;
  const alert = memoryAlert(memory, copy?.memoryGb);
  const noteText = note || (dirty ? TEXTS.dirty : TEXTS.idle);
  return (
    <Modal open={open} onClose={onClose} label="Настройки Launcher" backdropLabel="Закрыть настройки" className="settings-panel">
      <header className="panel-head">
        <h2>Настройки</h2>
        <button type="button" aria-label="Закрыть настройки" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <section className="settings-group" aria-label="Игра">
        <h3>Игра</h3>
        <label className="memory">
          <span>
            Память для игры <output>{copy ? `${copy.memoryGb} ГБ` : "—"}</output>
          </span>
          <input
            type="range"
            aria-label="Память для игры"
            min={MIN_MEMORY_GB}
            max={memory ? sliderMax(memory) : MIN_MEMORY_GB}
            step={1}
            value={copy?.memoryGb ?? MIN_MEMORY_GB}
            disabled={memoryOff}
            onChange={(e) => edit({ memoryGb: Number(e.target.value) })}
          />
        </label>
        {memory && <p className="setting-hint">{`Установлено ${memory.totalGb} ГБ · доступно для игры до ${memory.maxGb} ГБ`}</p>}
        {memory && memory.maxGb >= MIN_MEMORY_GB && (
          <button type="button" disabled={gameLocked} onClick={() => edit({ memoryGb: memory.recommendedGb })}>
            {`Рекомендуется ${memory.recommendedGb} ГБ · применить`}
          </button>
        )}
        {alert && (
          <p className="form-error" role="alert">
            {TEXTS.memoryAlert}
          </p>
        )}
        <fieldset className="resolution" disabled={gameLocked}>
          <legend>
            Разрешение <span className="setting-hint">Размер окна Minecraft</span>
          </legend>
          {RESOLUTIONS.map((r) => (
            <button key={r} type="button" aria-pressed={copy !== null && resolutionOf(copy) === r} onClick={() => edit((s) => withResolution(s, r))}>
              {r.replace("x", " × ")}
            </button>
          ))}
        </fieldset>
        <div className="setting-row">
          <span className="setting-label">Папка игры</span>
          <button type="button" onClick={() => void openFolder()}>
            Открыть
          </button>
        </div>
        <Switch
          label="Запускать игру после подготовки"
          hint=""
          on={copy?.autoStart ?? false}
          disabled={gameLocked}
          onToggle={() => edit((s) => ({ ...s, autoStart: !s.autoStart }))}
        />
      </section>
      <section className="settings-group" aria-label="Лаунчер">
        <h3>Лаунчер</h3>
        <Switch
          label="Скрывать Launcher в трей"
          hint="После запуска Minecraft"
          on={copy?.hideAfterLaunch ?? false}
          disabled={gameLocked}
          onToggle={() => edit((s) => ({ ...s, hideAfterLaunch: !s.hideAfterLaunch }))}
        />
        <Switch label="Минимальные анимации" hint="На этом устройстве · применяется сразу" on={minimal} onToggle={toggleMotion} />
        <Switch
          label="Активность в Discord"
          hint="Без ника и личных данных · применяется сразу"
          on={discord ?? false}
          disabled={discord === null || discordBusy}
          onToggle={() => void toggleDiscord()}
        />
      </section>
      <section className="settings-group" aria-label="Диагностика">
        <h3>Диагностика</h3>
        <Switch
          label="Диагностика и обратная связь"
          hint="FPS, запуск и ошибки"
          on={copy?.diagnosticsEnabled ?? false}
          disabled={gameLocked}
          onToggle={() => edit((s) => ({ ...s, diagnosticsEnabled: !s.diagnosticsEnabled }))}
        />
        <button type="button" className="full-check" disabled={gameBusy} onClick={onFullCheck}>
          Полная проверка и восстановление <span className="setting-hint">Включая кэш ассетов</span>
        </button>
      </section>
      <footer className="settings-foot">
        <p className="panel-note" role="status">
          {noteText}
        </p>
        <button type="button" className="primary" disabled={!dirty || saving} onClick={() => void save()}>
          {saving ? "Сохранение…" : "Сохранить настройки"}
        </button>
      </footer>
    </Modal>
  );
}
