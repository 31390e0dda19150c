import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The pixel font ships its licence text beside the page.
function pixelFontLicence(): Plugin {
  const source = fileURLToPath(new URL("./node_modules/@fontsource/press-start-2p/LICENSE", import.meta.url));
  return {
    name: "pixel-font-licence",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "licenses/press-start-2p.txt", source: readFileSync(source) });
    },
  };
}

export default defineConfig({
  plugins: [react(), pixelFontLicence()],
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    manifest: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  // A development build shows the page from its own scheme and passes these files
  // through; the hot-reload socket goes straight to this server.
  server: { port: 1420, strictPort: true, hmr: { protocol: "ws", host: "localhost", port: 1420 } },
});
