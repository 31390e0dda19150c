// Saving the profile editor: the display name rule, then the settings and the look.
import { announceAppearance } from "./appearance";
import { writeLook, type ProfileLook } from "./profileLook";
import { readProfileSettings, writeProfileSettings } from "./profileSettings";

export const NAME_ERROR = "Ник должен содержать от 3 до 20 символов";
export const STORAGE_ERROR = "Не удалось сохранить все изменения. Проверьте доступ к хранилищу и повторите.";

const DISPLAY_NAME = /^[A-Za-zА-Яа-яЁё0-9_ -]{3,20}$/u;

export function validDisplayName(name: string): boolean {
  return DISPLAY_NAME.test(name.trim());
}

// Returns the error text to show, or "" when everything was stored.
export function saveProfileEdit(userName: string, platformUserId: string | null, name: string, look: ProfileLook): string {
  if (!validDisplayName(name)) return NAME_ERROR;
  const settings = { ...readProfileSettings(userName), displayName: name.trim() };
  const savedSettings = writeProfileSettings(userName, settings);
  const savedLook = platformUserId === null || writeLook(platformUserId, look);
  announceAppearance();
  return savedSettings && savedLook ? "" : STORAGE_ERROR;
}
