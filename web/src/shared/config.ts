// Values fixed at build time (the CMake cache hands them to the page's build).
export const config = {
  apiBase: import.meta.env.VITE_BRANTOVER_API_BASE ?? "",
  telegramLink: import.meta.env.VITE_BRANTOVER_TELEGRAM_LINK ?? "",
  discordLink: import.meta.env.VITE_BRANTOVER_DISCORD_LINK ?? "",
  telegramHost: import.meta.env.VITE_BRANTOVER_TELEGRAM_HOST ?? "",
};
