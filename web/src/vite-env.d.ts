/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_BRANTOVER_API_BASE?: string;
  readonly VITE_BRANTOVER_TELEGRAM_LINK?: string;
  readonly VITE_BRANTOVER_DISCORD_LINK?: string;
  readonly VITE_BRANTOVER_TELEGRAM_HOST?: string;
}
