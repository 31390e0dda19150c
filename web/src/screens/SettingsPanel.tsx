import { X } from "lucide-react";
import { insideLauncher } from "../bridge";
import { Modal } from "../frame/Modal";

export function SettingsPanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Modal open={open} onClose={onClose} label="Настройки Launcher" className="settings-panel">
      <header className="panel-head">
        <h2>Настройки</h2>
        <button type="button" aria-label="Закрыть настройки" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      {!insideLauncher() && <p className="panel-note">Настройки игры доступны в установленном лаунчере.</p>}
      <div data-slot="settings" />
    </Modal>
  );
}
