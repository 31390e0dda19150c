import { defineConfig } from "vitest/config";

// Pure logic of the page, in jsdom.
export default defineConfig({
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    env: { VITE_BRANTOVER_TELEGRAM_HOST: "t.me", VITE_BRANTOVER_API_BASE: "https://api.brantover.net/" },
  },
});
