import { MIN_MEMORY_GB, RESOLUTIONS, resolutionOf, sliderMax, TEXTS, withResolution, type LauncherSettings } from "./launcherSettings";
import type { SettingsState, SettingsView } from "./settings";
import { Switch } from "./Switch";

type Edit = (change: Partial<LauncherSettings> | ((s: LauncherSettings) => LauncherSettings)) => void;

// Why a group's controls are off, when they are.
function Reason({ text }: { text: string }) {
  return text ? (
    <p className="setting-hint setting-reason" role="status">
      {text}
    </p>
  ) : null;
}

export function GameGroup({ state, view, onEdit, onOpenFolder }: { state: SettingsState; view: SettingsView; onEdit: Edit; onOpenFolder: () => void }) {
  const { memory, copy } = state;
  return (
    <section className="settings-group" aria-label="Игра">
      <h3>Игра</h3>
      <Reason text={state.gameNote} />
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
          disabled={view.memoryOff}
          onChange={(e) => onEdit({ memoryGb: Number(e.target.value) })}
        />
      </label>
      {memory && <p className="setting-hint">{`Установлено ${memory.totalGb} ГБ · доступно для игры до ${memory.maxGb} ГБ`}</p>}
      {memory && memory.maxGb >= MIN_MEMORY_GB && (
        <button type="button" disabled={view.gameLocked} onClick={() => onEdit({ memoryGb: memory.recommendedGb })}>
          {`Рекомендуется ${memory.recommendedGb} ГБ · применить`}
        </button>
      )}
      {view.memoryAlert && (
        <p className="form-error" role="alert">
          {TEXTS.memoryAlert}
        </p>
      )}
      <fieldset className="resolution" disabled={view.gameLocked}>
        <legend>
          Разрешение <span className="setting-hint">Размер окна Minecraft</span>
        </legend>
        {RESOLUTIONS.map((r) => (
          <button key={r} type="button" aria-pressed={copy !== null && resolutionOf(copy) === r} onClick={() => onEdit((s) => withResolution(s, r))}>
            {r.replace("x", " × ")}
          </button>
        ))}
      </fieldset>
      <div className="setting-row">
        <span className="setting-label">Папка игры</span>
        <button type="button" onClick={onOpenFolder}>
          Открыть
        </button>
      </div>
      <Switch label="Запускать игру после подготовки" hint="" on={copy?.autoStart ?? false} disabled={view.gameLocked} onToggle={() => onEdit((s) => ({ ...s, autoStart: !s.autoStart }))} />
    </section>
  );
}

interface LauncherGroupProps {
  state: SettingsState;
  onEdit: Edit;
  onMotion: () => void;
  onDiscord: () => void;
}

export function LauncherGroup({ state, onEdit, onMotion, onDiscord }: LauncherGroupProps) {
  const { copy, discord, discordBusy } = state;
  return (
    <section className="settings-group" aria-label="Лаунчер">
      <h3>Лаунчер</h3>
      <Switch
        label="Скрывать Launcher в трей"
        hint="После запуска Minecraft"
        on={copy?.hideAfterLaunch ?? false}
        disabled={copy === null || state.saving}
        onToggle={() => onEdit((s) => ({ ...s, hideAfterLaunch: !s.hideAfterLaunch }))}
      />
      <Switch label="Минимальные анимации" hint="На этом устройстве · применяется сразу" on={state.minimal} onToggle={onMotion} />
      <Switch
        label="Активность в Discord"
        hint="Без ника и личных данных · применяется сразу"
        on={discord ?? false}
        disabled={discord === null || discordBusy}
        onToggle={onDiscord}
      />
      <Reason text={state.discordNote} />
    </section>
  );
}

interface DiagnosticsProps {
  state: SettingsState;
  view: SettingsView;
  fullCheckOff: boolean;
  onEdit: Edit;
  onFullCheck: () => void;
}

export function DiagnosticsGroup({ state, view, fullCheckOff, onEdit, onFullCheck }: DiagnosticsProps) {
  return (
    <section className="settings-group" aria-label="Диагностика">
      <h3>Диагностика</h3>
      <Switch
        label="Диагностика и обратная связь"
        hint="FPS, запуск и ошибки"
        on={state.copy?.diagnosticsEnabled ?? false}
        disabled={view.gameLocked}
        onToggle={() => onEdit((s) => ({ ...s, diagnosticsEnabled: !s.diagnosticsEnabled }))}
      />
      <button type="button" className="full-check" disabled={fullCheckOff} onClick={onFullCheck}>
        Полная проверка и восстановление <span className="setting-hint">Включая кэш ассетов</span>
      </button>
    </section>
  );
}
