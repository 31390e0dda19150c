// The self-update widget's fixed texts and its wait between install attempts.
export const TEXTS = {
  label: "Обновление Launcher",
  confirmFailed: "Не удалось подтвердить обновление; рабочая версия сохранена",
  downloading: "Автообновление: скачиваем и проверяем Launcher…",
  closeGame: "Закройте Minecraft — Launcher обновится автоматически.",
  // The player's work under way on this page (a sign-in, a registration, a settings save)
  // would be lost to the restart.
  finishWork: "Завершите вход, регистрацию или сохранение настроек — Launcher обновится автоматически.",
  installing: "Устанавливаем Launcher. Он автоматически откроется снова…",
  primaryWaiting: "Ожидаем выхода из игры",
  primaryHeld: "Ожидаем завершения входа или сохранения",
  primaryBusy: "Обновление лаунчера…",
  primary: "Обновить лаунчер",
  summaryPrefix: "Launcher ",
  summaryBusy: "Обновляем…",
  summaryAvailable: "Доступно обновление",
  summaryError: "Нет связи",
  summaryIdle: "О приложении",
  buildPrefix: "Сборка ",
  retryWaiting: "Ожидаем закрытия Minecraft",
  retryDownloaded: "Повторить установку",
  retry: "Повторить автообновление",
  check: "Проверить Launcher",
  hide: "Скрыть",
  // Page-side failures (an answer of the wrong shape) carry no text of their own.
  checkFailed: "Ошибка проверки обновления",
  failed: "Ошибка обновления",
} as const;

export const WAIT_RETRY_MS = 2_000;
