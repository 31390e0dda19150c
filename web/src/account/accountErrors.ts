// The account error table shared by the sign-in, registration and profile screens.
import { isRecord } from "../shared/checks";

export const ACCOUNT_MESSAGES = {
  NATIVE_REQUIRED: "Доверенный вход доступен в приложении Launcher, а не в браузере.",
  INVALID_DEVICE: "Доверие устройству отозвано или истекло. Войдите заново и подтвердите устройство.",
  DEVICE_ENROLLMENT_FAILED:
    "Не удалось создать запрос подтверждения устройства. Установите актуальную версию Launcher и повторите вход.",
  DEVICE_EXPIRED: "Запрос устройства истёк. Выполните вход заново, чтобы получить новый QR.",
  DEVICE_LIMIT: "Слишком много устройств. Отзовите ненужные в Telegram: Аккаунт → Устройства.",
  NOT_CONFIGURED: "В этой сборке лаунчера не настроено подключение к серверу. Обновите лаунчер.",
  INVALID_ENDPOINT: "Нужен HTTPS адрес Backend; HTTP разрешён только для localhost.",
  NETWORK_ERROR: "Backend недоступен. Проверьте подключение и повторите попытку.",
  INVALID_RESPONSE: "Backend вернул неожиданный ответ. Повторите попытку позже.",
  INVALID_USERNAME: "Логин: 3–32 символа, первая — латинская буква, далее буквы, цифры или _.",
  INVALID_PASSWORD: "Пароль: минимум 12 символов и не более 72 байт UTF-8.",
  INVALID_ALPHA_KEY:
    "Альфа-ключ недействителен или недоступен. Проверьте ключ или обратитесь к организатору альфы.",
  INVALID_LOGIN: "Неверный логин/пароль или аккаунт ещё не подтверждён в Telegram.",
  USERNAME_UNAVAILABLE: "Этот логин уже занят.",
  TELEGRAM_ALREADY_LINKED: "Этот Telegram уже связан с другим аккаунтом.",
  IDENTITY_CONFLICT: "Логин или Telegram уже связан с другим аккаунтом.",
  INVALID_VERIFICATION: "Подтверждение недействительно или уже использовано.",
  REGISTRATION_NOT_FOUND: "Регистрация не найдена или ключ проверки недействителен.",
  REGISTRATION_EXPIRED:
    "Срок подтверждения истёк. Получите новый QR/код в этом окне. Альфа-ключ повторно не нужен.",
  REGISTRATION_UNAVAILABLE: "Эту регистрацию больше нельзя подтвердить.",
  VERIFICATION_NOT_CONFIGURED: "Подтверждение Telegram временно недоступно на сервере.",
  RATE_LIMITED: "Слишком много запросов. Подождите и повторите попытку.",
  BACKEND_ERROR: "Ошибка Backend. Повторите попытку позже.",
} as const;

export type AccountCode = keyof typeof ACCOUNT_MESSAGES;

export function isAccountCode(code: unknown): code is AccountCode {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(ACCOUNT_MESSAGES, code);
}

export class AccountError extends Error {
  readonly code: string;
  readonly status: number;

  constructor(code: string, status = 0) {
    super(isAccountCode(code) ? ACCOUNT_MESSAGES[code] : ACCOUNT_MESSAGES.BACKEND_ERROR);
    this.name = "AccountError";
    this.code = code;
    this.status = status;
  }
}

// The text a failure shows: an account error's message, anything else the network text.
export function errorText(error: unknown): string {
  return error instanceof AccountError ? error.message : ACCOUNT_MESSAGES.NETWORK_ERROR;
}

const BY_STATUS: Record<number, AccountCode> = {
  400: "INVALID_VERIFICATION",
  401: "INVALID_LOGIN",
  404: "REGISTRATION_NOT_FOUND",
  409: "USERNAME_UNAVAILABLE",
  410: "REGISTRATION_EXPIRED",
  429: "RATE_LIMITED",
  503: "VERIFICATION_NOT_CONFIGURED",
};

export function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

// The code of an account-request answer that is not a success.
export function accountCode(status: number, body: unknown): AccountCode {
  if (isRecord(body) && isAccountCode(body.code)) return body.code;
  return BY_STATUS[status] ?? "BACKEND_ERROR";
}

// Throws the account error of an answer outside 200 to 299.
export function checkAccountStatus(status: number, body: unknown): void {
  if (!isSuccess(status)) throw new AccountError(accountCode(status, body), status);
}
