import { X } from "lucide-react";
import { Modal } from "../frame/Modal";

export function SignInDialog({ open, onClose }: { open: boolean; onClose: () => void; onRegister: () => void }) {
  return (
    <Modal open={open} onClose={onClose} label="Вход в BRANTOVER" backdropLabel="Закрыть вход" className="sign-in">
      <header className="panel-head">
        <h2>Вход в аккаунт</h2>
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div data-slot="sign-in" />
    </Modal>
  );
}
