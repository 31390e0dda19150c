import { defineConfig } from "vitest/config";

// The built page (the build folder's own, through its page-server) in Debian's chromium,
// one browser per file.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
