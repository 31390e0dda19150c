import { useState } from "react";
import { X } from "lucide-react";
import { Modal } from "../frame/Modal";
import { charCount } from "../shared/text";
import { saveProfileEdit } from "./profileEditor";
import { LOOK_COLOURS, readLook, type ProfileLook } from "./profileLook";
import { readProfileSettings } from "./profileSettings";
import { initialsOf } from "./profileView";

interface EditorProps {
  open: boolean;
  userName: string;
  platformUserId: string | null;
  onClose: () => void;
  onSaved: () => void;
}

export function ProfileEditor({ open, userName, platformUserId, onClose, onSaved }: EditorProps) {
  const [name, setName] = useState("");
  const [look, setLook] = useState<ProfileLook>(() => readLook(platformUserId));
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);

  // Each opening (and a new player while open) starts from what is stored, before it is shown.
  const [shownFor, setShownFor] = useState<string | null>(null);
  const opening = open ? JSON.stringify([userName, platformUserId]) : null;
  if (opening !== shownFor) {
    setShownFor(opening);
    if (opening !== null) {
      setName(readProfileSettings(userName).displayName);
      setLook(readLook(platformUserId));
      setError("");
      setSaving(false);
    }
  }

  const save = () => {
    if (saving) return;
    setSaving(true);
    const failure = saveProfileEdit(userName, platformUserId, name, look);
    setSaving(false);
    setError(failure);
    if (!failure) onSaved();
  };

  const badge = initialsOf(name.trim()) || "?";
  return (
    <Modal open={open} onClose={onClose} label="Изменение профиля" backdropLabel="Закрыть редактор профиля" className="profile-editor">
      <div className="panel-head">
        <span className="avatar editor-badge" aria-hidden="true" style={{ background: look.colour }}>
          {badge}
        </span>
        <div>
          <h2>Изменить профиль</h2>
          <p className="panel-sub">Оформление на этом устройстве</p>
        </div>
        <button type="button" aria-label="Закрыть" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <form
        className="editor-form"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
        noValidate
      >
        <label>
          ОТОБРАЖАЕМОЕ ИМЯ
          <input value={name} placeholder="Игровой ник" maxLength={20} onChange={(e) => setName(e.target.value)} />
          <span className="counter">{`${charCount(name)}/20`}</span>
        </label>
        <fieldset className="colour-choices">
          <legend>Цвет обложки</legend>
          {LOOK_COLOURS.map((c) => (
            <button
              key={c.value}
              type="button"
              aria-pressed={look.colour === c.value}
              style={{ "--swatch": c.value } as React.CSSProperties}
              onClick={() => setLook({ ...look, colour: c.value })}
            >
              {c.name}
            </button>
          ))}
        </fieldset>
        <label>
          О себе
          <textarea value={look.bio} maxLength={120} onChange={(e) => setLook({ ...look, bio: e.target.value })} />
        </label>
        <label>
          Интересы
          <input value={look.interests} maxLength={80} onChange={(e) => setLook({ ...look, interests: e.target.value })} />
        </label>
        <p className={error ? "form-error" : "editor-status"} role="status">
          {error || "Изменения сохранятся на этом устройстве"}
        </p>
        <button type="submit" className="primary" disabled={saving || name.trim() === ""}>
          {saving ? "Сохраняем…" : "Сохранить изменения"}
        </button>
      </form>
    </Modal>
  );
}
