import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";

// The built page is compiled into the program and served from its own
// origin under a policy that forbids inline scripts and every connection
// but the command channel, so nothing may rely on fetch or inline code.
export default defineConfig({
  plugins: [vue()],
  base: "/",
  build: {
    outDir: process.env.VM_PAGE_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    // The polyfill would fetch() module sources, which connect-src forbids.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts"],
  },
});
