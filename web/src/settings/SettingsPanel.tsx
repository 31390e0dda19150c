import { useEffect, useReducer } from "react";
import { X } from "lucide-react";
import { announceAppearance } from "../profile/appearance";
import { useCounter } from "../shared/useCounter";
import { insideLauncher } from "../shared/bridge";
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
} from "./launcherSettings";
import { closedSettings, settingsReducer } from "./settingsState";
import { STORAGE_KEYS, writeKey } from "../shared/storage";
import { Switch } from "./Switch";

interface SettingsProps {
  open: boolean;
  gameBusy: boolean;
  onClose: () => void;
  onFullCheck: () => void;
}

const motionIsMinimal = () => document.documentElement.dataset.motion === "minimal";

export function SettingsPanel({ open, gameBusy, onClose, onFullCheck }: SettingsProps) {
  const [state, dispatch] = useReducer(settingsReducer, undefined, () => closedSettings(motionIsMinimal()));
  const nextOpening = useCounter();
  const { memory, loaded, copy, saving, note, minimal, discord, discordBusy, opening } = state;

  // Each opening: a clear note, the motion state of the document, then the native values.
  useEffect(() => {
    if (!open) return;
    const at = nextOpening();
    const inside = insideLauncher();
    dispatch({ type: "open", opening: at, minimal: motionIsMinimal(), note: inside ? "" : TEXTS.unavailable });
    if (inside) {
      launcherCommands.memory().then(
        (m) => dispatch({ type: "memory", opening: at, memory: m }),
        () => undefined,
      );
      launcherCommands.settings().then(
        (s) => dispatch({ type: "settings", opening: at, settings: s }),
        () => dispatch({ type: "note", opening: at, note: TEXTS.unavailable }),
      );
      launcherCommands.discordEnabled().then(
        (on) => dispatch({ type: "discord", opening: at, on }),
        () => dispatch({ type: "note", opening: at, note: TEXTS.discordUnavailable }),
      );
    }
    return () => dispatch({ type: "close", opening: nextOpening() });
  }, [open, nextOpening]);

  const edit = (change: Partial<LauncherSettings> | ((s: LauncherSettings) => LauncherSettings)) =>
    dispatch({ type: "edit", opening, change: typeof change === "function" ? change : (s) => ({ ...s, ...change }) });

  const dirty = copy !== null && loaded !== null && isDirty(copy, loaded);
  const gameLocked = copy === null || saving;

  const save = async () => {
    if (!dirty || saving || !copy) return;
    dispatch({ type: "saving", opening });
    try {
      await launcherCommands.save(copy);
      dispatch({ type: "saved", opening, settings: copy, note: TEXTS.saved });
    } catch {
      dispatch({ type: "saveFailed", opening, note: TEXTS.saveFailed });
    }
  };

  const toggleMotion = () => {
    const next = !minimal;
    if (!writeKey(STORAGE_KEYS.motion, next ? "minimal" : "normal")) return dispatch({ type: "note", opening, note: TEXTS.motionFailed });
    document.documentElement.dataset.motion = next ? "minimal" : "normal";
    dispatch({ type: "motion", opening, minimal: next });
    announceAppearance();
  };

  const toggleDiscord = async () => {
    if (discord === null || discordBusy) return;
    dispatch({ type: "discordSaving", opening });
    try {
      await launcherCommands.saveDiscord(!discord);
      dispatch({ type: "discordSaved", opening, on: !discord });
    } catch {
      dispatch({ type: "discordFailed", opening, note: TEXTS.discordFailed });
    }
  };

  const openFolder = () => launcherCommands.openGameFolder().catch(() => dispatch({ type: "note", opening, note: TEXTS.folderFailed }));

  const memoryOff = gameLocked || memory === null || memory.maxGb < MIN_MEMORY_GB;
  const alert = memoryAlert(memory, copy?.memoryGb);
  const noteText = note || (dirty ? TEXTS.dirty : TEXTS.idle);
  return (
    <Modal open={open} onClose={onClose} label="Настройки Launcher" backdropLabel="Закрыть настройки" className="settings-panel">
      <div className="panel-head">
        <h2>Настройки</h2>
        <button type="button" aria-label="Закрыть настройки" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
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
      <div className="settings-foot">
        <p className="panel-note" role="status">
          {noteText}
        </p>
        <button type="button" className="primary" disabled={!dirty || saving} onClick={() => void save()}>
          {saving ? "Сохранение…" : "Сохранить настройки"}
        </button>
      </div>
    </Modal>
  );
}
