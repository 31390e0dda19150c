import { memo, useCallback, useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { Modal } from "../frame/Modal";
import { openModalCount } from "../frame/modal";
import { useOpening } from "../shared/useOpening";
import { feedback, INTERESTS, mayOffer, REASONS, SEND_ERROR, startSurveyLoop } from "./survey";

function Choices({ options, chosen, onChoose }: { options: readonly { code: string; label: string }[]; chosen: string | null; onChoose: (code: string) => void }) {
  return (
    <div className="survey-choices">
      {options.map((o) => (
        <button key={o.code} type="button" aria-pressed={chosen === o.code} onClick={() => onChoose(o.code)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

// Offered while `enabled` (signed in, no game starting or running, inside the launcher);
// skipped once, it stays away until the page is loaded anew.
export const SurveyDialog = memo(function SurveyDialog({ enabled }: { enabled: boolean }) {
  const [open, setOpen] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const sendingNow = useRef(false);
  const sending = useCallback((now: boolean) => void (sendingNow.current = now), []);

  // The survey is shown only while the loop that offered it runs: a game that starts or a
  // sign-out closes it.
  useEffect(() => {
    if (!enabled || dismissed) return;
    const stop = startSurveyLoop(() => {
      if (mayOffer(openModalCount(), document.activeElement)) setOpen(true);
    });
    return () => {
      stop();
      setOpen(false);
    };
  }, [enabled, dismissed]);

  // A skip while an answer is being sent sends no SKIP of its own.
  const skip = () => {
    setDismissed(true);
    setOpen(false);
    if (!sendingNow.current) void feedback(null, null).catch(() => undefined);
  };

  return (
    <Modal open={open} onClose={skip} label="Как прошла игра?" backdropLabel="Пропустить опрос" className="survey">
      <SurveyBody onSkip={skip} onSending={sending} onSent={() => setOpen(false)} />
    </Modal>
  );
});

// Mounted per showing of the survey.
function SurveyBody({ onSkip, onSending, onSent }: { onSkip: () => void; onSending: (now: boolean) => void; onSent: () => void }) {
  const [reason, setReason] = useState<string | null>(null);
  const [interest, setInterest] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const opening = useOpening();

  const send = async () => {
    if (sending || (reason === null && interest === null)) return;
    const signal = opening();
    setSending(true);
    onSending(true);
    setError("");
    try {
      await feedback(reason, interest);
      if (!signal.aborted) onSent();
    } catch {
      if (!signal.aborted) setError(SEND_ERROR);
    } finally {
      onSending(false);
      if (!signal.aborted) setSending(false);
    }
  };

  return (
    <>
      <div className="panel-head">
        <p className="eyebrow">ОБРАТНАЯ СВЯЗЬ · НЕОБЯЗАТЕЛЬНО</p>
        <button type="button" aria-label="Пропустить опрос" onClick={onSkip}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <h2>Как прошла игра?</h2>
      <p>Пара ответов поможет улучшить сервер. Опрос появляется не чаще раза в неделю.</p>
      <Choices options={REASONS} chosen={reason} onChoose={setReason} />
      <h3>Что хочется продолжить?</h3>
      <Choices options={INTERESTS} chosen={interest} onChoose={setInterest} />
      <p className="access-note">
        Передаются только выбранные варианты. Без текста переписки, логов и координат. Диагностика отключается в настройках.
      </p>
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="survey-actions">
        <button type="button" onClick={onSkip}>
          Пропустить
        </button>
        <button type="button" className="primary" disabled={sending || (reason === null && interest === null)} onClick={() => void send()}>
          {sending ? "Сохраняем…" : "Отправить"}
        </button>
      </div>
    </>
  );
}
