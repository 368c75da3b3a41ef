// Shared set-up of the browser tests: the embedded page served by the
// program's own asset server (real table, real policy, fresh nonces), and
// Debian's Chromium driven through playwright-core with a fake bridge.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const root = resolve(import.meta.dirname, "../..");
const serverPath = process.env.VM_PAGE_SERVER ?? join(root, "build/dev/src/host/vm_page_server");
const chromiumPath = process.env.VM_CHROMIUM ?? "/usr/bin/chromium";

export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Starts the asset server; resolves with its origin and a stop function. */
export async function startServer() {
  if (!existsSync(serverPath)) throw new Error(`${serverPath} is missing: build the dev preset first`);
  const child = spawn(serverPath, [], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolvePort, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /port (\d+)/.exec(text);
      if (match) resolvePort(Number(match[1]));
    });
    child.on("exit", (code) => reject(new Error(`vm_page_server ended with ${code}`)));
  });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill("SIGTERM") };
}

/**
 * A fake of the host's injected bridge. `frontendReady` decides how the
 * frontend_ready command answers: "ok", "fail" or "hang".
 */
function fakeBridge({ frontendReady, locale }) {
  window.__calls = [];
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.effectiveDirective} ${event.blockedURI}`);
  });
  if (locale !== null) localStorage.setItem("usb-velmarine-locale", locale);
  Object.defineProperty(window, "__VELMARINE_HOST__", {
    value: Object.freeze({
      invoke(command, args) {
        window.__calls.push(command);
        if (command === "frontend_ready") {
          if (frontendReady === "fail") return Promise.reject("主窗口尚未就绪。");
          if (frontendReady === "hang") return new Promise(() => {});
        }
        return Promise.resolve(null);
      },
      onEvent() {
        return () => {};
      },
    }),
  });
}

/** A fresh browser profile with the fake bridge installed in every page. */
export async function openPage({ frontendReady = "ok", locale = null } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "vm-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1100, height: 780 },
  });
  await context.addInitScript(fakeBridge, { frontendReady, locale });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  return {
    page,
    errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
