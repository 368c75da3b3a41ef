import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";
import { openSourceNotices } from "./tools/notices-plugin";

// The built page is compiled into the program and served from its own
// origin under a policy that forbids inline scripts and every connection
// but the command channel, so nothing may rely on fetch or inline code.
export default defineConfig({
  // VM_NATIVE_NOTICES: the program's shared libraries, listed by the CMake
  // build (tools/native-notices.mjs) for the open-source notices.
  plugins: [vue(), openSourceNotices({ nativeNotices: process.env.VM_NATIVE_NOTICES })],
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
