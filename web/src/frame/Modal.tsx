import { useEffect, useEffectEvent, useRef, type ReactNode } from "react";
import { openModal } from "./modal";

interface ModalProps {
  open: boolean;
  onClose: () => void;
  label: string;
  backdropLabel?: string;
  className?: string;
  children: ReactNode;
}

// A dialog of the modal layer: focusable and live while open, inert while closed.
export function Modal({ open, onClose, label, backdropLabel, className, children }: ModalProps) {
  const container = useRef<HTMLDivElement>(null);
  const close = useEffectEvent(onClose);

  useEffect(() => {
    if (!open || !container.current) return;
    return openModal(container.current, () => close());
  }, [open]);

  return (
    <div className={`modal-layer${open ? " is-open" : ""}`} inert={!open} aria-hidden={!open}>
      <button type="button" className="modal-backdrop" aria-label={backdropLabel ?? "Закрыть"} tabIndex={-1} onClick={onClose} />
      <div ref={container} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1} className={`modal ${className ?? ""}`}>
        {open && children}
      </div>
    </div>
  );
}
