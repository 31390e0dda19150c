import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The bench runs outside vitest but shares the browser suite's harness, which registers
// its suite hooks through vitest: here those hooks are no-ops.
export default defineConfig({
  resolve: { alias: { vitest: fileURLToPath(new URL("./noSuiteHooks.ts", import.meta.url)) } },
});
