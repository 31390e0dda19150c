import { X } from "lucide-react";
import { Modal } from "../frame/Modal";

export function RegistrationDialog({ open, onClose }: { open: boolean; onClose: () => void; onSignIn: () => void }) {
  return (
    <Modal open={open} onClose={onClose} label="Регистрация в BRANTOVER" backdropLabel="Закрыть регистрацию" className="registration">
      <header className="panel-head">
        <h2>Создание аккаунта</h2>
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div data-slot="registration" />
    </Modal>
  );
}
