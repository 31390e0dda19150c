import { useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { Modal } from "../frame/Modal";
import { feedback, INTERESTS, REASONS, SEND_ERROR, startSurveyLoop } from "../survey";

// Offered while `enabled` (signed in, no game starting or running, inside the launcher);
// skipped once, it stays away until the page is loaded anew.
export function SurveyDialog({ enabled }: { enabled: boolean }) {
  const [open, setOpen] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [reason, setReason] = useState<string | null>(null);
  const [interest, setInterest] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const sendingNow = useRef(false);

  useEffect(() => {
    if (!enabled || dismissed) return;
    return startSurveyLoop(() => setOpen(true));
  }, [enabled, dismissed]);

  const skip = () => {
    setDismissed(true);
    setOpen(false);
    if (!sendingNow.current) void feedback(null, null).catch(() => undefined);
  };

  const send = async () => {
    if (sendingNow.current || (reason === null && interest === null)) return;
    sendingNow.current = true;
    setSending(true);
    setError("");
    try {
      await feedback(reason, interest);
      setOpen(false);
      setReason(null);
      setInterest(null);
    } catch {
      setError(SEND_ERROR);
    } finally {
      sendingNow.current = false;
      setSending(false);
    }
  };

  return (
    <Modal open={open} onClose={skip} label="Как прошла игра?" backdropLabel="Пропустить опрос" className="survey">
      <header className="panel-head">
        <p className="eyebrow">ОБРАТНАЯ СВЯЗЬ · НЕОБЯЗАТЕЛЬНО</p>
        <button type="button" aria-label="Пропустить опрос" onClick={skip}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <h2>Как прошла игра?</h2>
      <p>Пара ответов поможет улучшить сервер. Опрос появляется не чаще раза в неделю.</p>
      <div className="survey-choices">
        {REASONS.map((r) => (
          <button key={r.code} type="button" aria-pressed={reason === r.code} onClick={() => setReason(r.code)}>
            {r.label}
          </button>
        ))}
      </div>
      <h3>Что хочется продолжить?</h3>
      <div className="survey-choices">
        {INTERESTS.map((i) => (
          <button key={i.code} type="button" aria-pressed={interest === i.code} onClick={() => setInterest(i.code)}>
            {i.label}
          </button>
        ))}
      </div>
      <p className="access-note">
        Передаются только выбранные варианты. Без текста переписки, логов и координат. Диагностика отключается в настройках.
      </p>
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="survey-actions">
        <button type="button" onClick={skip}>
          Пропустить
        </button>
        <button type="button" className="primary" disabled={sending || (reason === null && interest === null)} onClick={() => void send()}>
          {sending ? "Сохраняем…" : "Отправить"}
        </button>
      </div>
    </Modal>
  );
}
