import { useEffect, useReducer } from "react";
import { X } from "lucide-react";
import { announceAppearance } from "../profile/appearance";
import { insideLauncher } from "../shared/bridge";
import { useOpening } from "../shared/useOpening";
import { useWorkUnderWay } from "../shared/work";
import { useOneAtATime } from "../shared/useOneAtATime";
import { Modal } from "../frame/Modal";
import { launcherCommands, TEXTS, type LauncherSettings } from "./launcherSettings";
import { openedSettings, settingsReducer, settingsView } from "./settings";
import { DiagnosticsGroup, GameGroup, LauncherGroup } from "./SettingsGroups";
import { STORAGE_KEYS, writeKey } from "../shared/storage";

interface SettingsProps {
  open: boolean;
  fullCheckOff: boolean; // a game starting or running, or a logout under way
  onClose: () => void;
  onFullCheck: () => void;
}

const motionIsMinimal = () => document.documentElement.dataset.motion === "minimal";

export function SettingsPanel({ open, onClose, ...rest }: SettingsProps) {
  return (
    <Modal open={open} onClose={onClose} label="Настройки Launcher" backdropLabel="Закрыть настройки" className="settings-panel">
      <SettingsBody onClose={onClose} {...rest} />
    </Modal>
  );
}

// Mounted per opening: it starts from the document's motion state and the native values,
// and an answer that comes after the panel closed changes nothing.
function SettingsBody({ fullCheckOff, onClose, onFullCheck }: Omit<SettingsProps, "open">) {
  const [state, dispatch] = useReducer(settingsReducer, undefined, () => openedSettings(motionIsMinimal(), insideLauncher()));
  const opening = useOpening();
  const once = useOneAtATime();
  const view = settingsView(state);
  const { copy, saving, minimal, discord, discordBusy } = state;
  // Edits not yet saved are work a restart would lose while they are shown; the saves hold
  // on their own until answered, even after the panel closed.
  useWorkUnderWay(view.dirty);

  useEffect(() => {
    if (!insideLauncher()) return;
    const signal = opening();
    const answer = <T,>(asked: Promise<T>, done: (value: T) => void, failed: () => void) =>
      asked.then(
        (value) => !signal.aborted && done(value),
        () => !signal.aborted && failed(),
      );
    void answer(launcherCommands.memory(), (memory) => dispatch({ type: "memory", memory }), () => undefined);
    void answer(launcherCommands.settings(), (settings) => dispatch({ type: "settings", settings }), () => dispatch({ type: "settingsFailed" }));
    void answer(launcherCommands.discordEnabled(), (on) => dispatch({ type: "discord", on }), () => dispatch({ type: "discordUnavailable" }));
  }, [opening]);

  // What the player does: each answer counts only while this opening lasts.
  const act = async (run: () => Promise<unknown>, done: () => void, failed: () => void) => {
    const signal = opening();
    try {
      await run();
      if (!signal.aborted) done();
    } catch {
      if (!signal.aborted) failed();
    }
  };

  const edit = (change: Partial<LauncherSettings> | ((s: LauncherSettings) => LauncherSettings)) =>
    dispatch({ type: "edit", change: typeof change === "function" ? change : (s) => ({ ...s, ...change }) });

  const save = () => {
    if (!view.canSave || !copy) return;
    dispatch({ type: "saving" });
    void act(() => launcherCommands.save(copy), () => dispatch({ type: "saved", settings: copy }), () => dispatch({ type: "saveFailed" }));
  };

  const toggleMotion = () => {
    const next = !minimal;
    if (!writeKey(STORAGE_KEYS.motion, next ? "minimal" : "normal")) return dispatch({ type: "note", note: TEXTS.motionFailed });
    document.documentElement.dataset.motion = next ? "minimal" : "normal";
    dispatch({ type: "motion", minimal: next });
    announceAppearance();
  };

  const toggleDiscord = () => {
    if (discord === null || discordBusy) return;
    dispatch({ type: "discordSaving" });
    void act(() => launcherCommands.saveDiscord(!discord), () => dispatch({ type: "discordSaved", on: !discord }), () => dispatch({ type: "discordFailed" }));
  };

  const openFolder = () => void act(() => once(launcherCommands.openGameFolder), () => undefined, () => dispatch({ type: "note", note: TEXTS.folderFailed }));

  return (
    <>
      <div className="panel-head">
        <h2>Настройки</h2>
        <button type="button" aria-label="Закрыть настройки" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <GameGroup state={state} view={view} onEdit={edit} onOpenFolder={openFolder} />
      <LauncherGroup state={state} onEdit={edit} onMotion={toggleMotion} onDiscord={toggleDiscord} />
      <DiagnosticsGroup state={state} view={view} fullCheckOff={fullCheckOff} onEdit={edit} onFullCheck={onFullCheck} />
      <div className="settings-foot">
        <p className="panel-note" role="status">
          {view.note}
        </p>
        <button type="button" className="primary" disabled={!view.canSave} onClick={save}>
          {saving ? "Сохранение…" : "Сохранить настройки"}
        </button>
      </div>
    </>
  );
}
