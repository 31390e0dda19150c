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
  return (
    <Modal open={open} onClose={onClose} label="Изменение профиля" backdropLabel="Закрыть редактор профиля" className="profile-editor">
      <EditorBody key={JSON.stringify([userName, platformUserId])} userName={userName} platformUserId={platformUserId} onClose={onClose} onSaved={onSaved} />
    </Modal>
  );
}

// Mounted per opening (and anew for another player while open): it starts from what is
// stored. Saving is a synchronous write to the local storage.
function EditorBody({ userName, platformUserId, onClose, onSaved }: Omit<EditorProps, "open">) {
  const [name, setName] = useState(() => readProfileSettings(userName).displayName);
  const [look, setLook] = useState<ProfileLook>(() => readLook(platformUserId));
  const [error, setError] = useState("");

  const save = () => {
    const failure = saveProfileEdit(userName, platformUserId, name, look);
    setError(failure);
    if (!failure) onSaved();
  };

  const badge = initialsOf(name.trim()) || "?";
  return (
    <>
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
        <button type="submit" className="primary" disabled={name.trim() === ""}>
          Сохранить изменения
        </button>
      </form>
    </>
  );
}
