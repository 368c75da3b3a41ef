// Shared set-up of the browser tests: the embedded page served by the
// program's own asset server (real table, real policy, fresh nonces), and
// Debian's Chromium driven through playwright-core with a fake bridge.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { after } from "node:test";
import { chromium } from "playwright-core";
import { desktopAnswers, libraryScan, musicDrive, musicRoot, statusNone, updateState, usbDrive } from "./fixtures.mjs";
import { installStandIn } from "./stand-in.mjs";

const root = resolve(import.meta.dirname, "../..");

/** Where the browser tests keep their screenshots. */
export const shotsDir = join(root, "build/e2e");
mkdirSync(shotsDir, { recursive: true });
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

/** The names of the commands the page sent so far. */
export async function commandNames(page) {
  return page.evaluate(() => window.__calls.map((call) => call.command));
}

/** Every command the page sent so far, as { command, args }. */
export const calls = (page) => page.evaluate(() => window.__calls);
export const callsOf = async (page, command) => (await calls(page)).filter((call) => call.command === command);
/** Waits until the page has sent `command` at least `count` times. */
export const waitForCall = (page, command, count = 1) =>
  page.waitForFunction(([name, wanted]) => window.__calls.filter((call) => call.command === name).length >= wanted, [command, count]);

/** Sends the page an "update-state" event: the fixture's state with `fields`. */
export const emitUpdate = (page, fields) => page.evaluate((state) => window.__emit("update-state", state), updateState(fields));

/**
 * Where the box of `selector` stands once the page has settled: whether it
 * lies wholly inside the viewport and holds the focus.
 */
export async function outcomeBox(page, selector) {
  await page.locator(selector).waitFor();
  await page.waitForFunction((wanted) => document.activeElement?.matches(wanted), selector, { timeout: 5000 }).catch(() => undefined);
  return page.evaluate((wanted) => {
    const box = document.querySelector(wanted);
    const rect = box.getBoundingClientRect();
    const inView = rect.top >= 0 && rect.left >= 0 && rect.bottom <= window.innerHeight && rect.right <= window.innerWidth;
    return { inView, focused: document.activeElement === box, top: Math.round(rect.top), bottom: Math.round(rect.bottom) };
  }, selector);
}

/** Switches a scanned library to copying, picks the USB drive and answers its identification. */
export async function toUsb(page) {
  await page.evaluate((drive) => {
    window.__answers.identify_device = { value: drive };
  }, usbDrive);
  await page.locator(".organize-modes button").nth(1).click();
  await page.locator(".destination-select").selectOption(usbDrive.mountPoint);
  await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.includes("VELMARINE"));
}

/**
 * Waits for the About page's list of notices once they were asked for, and
 * returns it; a failed load ends the wait at once, and a wait that runs out
 * names what the page shows instead.
 */
export async function noticesShown(page) {
  const notices = page.locator(".about-notices");
  const failed = page.locator(".about-notices-failed");
  try {
    await notices.or(failed).waitFor();
  } catch (error) {
    const shown = await page.locator("#about-page-title").textContent().catch(() => "no About page");
    throw new Error(`the notices did not show; the page shows "${shown}": ${error.message}`);
  }
  if (await failed.isVisible()) throw new Error(`the notices did not load: ${await failed.textContent()}`);
  return notices;
}

/**
 * A page of `server` whose folder scans as `total` tracks "00001 song.mp3"
 * on (as many digits as the last one needs, five at least), listed in that
 * order, in `locale` (the page's own choice by default).
 */
export async function openLongList(server, total, { viewport = { width: 1280, height: 800 }, locale = null } = {}) {
  const opened = await openPage({
    locale,
    viewport,
    answers: desktopAnswers({ "plugin:dialog|open": { value: musicRoot }, identify_device: { value: musicDrive } }),
  });
  const { page } = opened;
  await page.goto(`${server.origin}/`);
  await page.locator("#app").waitFor({ state: "visible" });
  await page.evaluate(
    ([root, total]) => {
      const tracks = Array.from({ length: total }, (_, i) => {
        const fileName = `${String(i + 1).padStart(Math.max(5, String(total).length), "0")} song.mp3`;
        return { id: i.toString(16).padStart(64, "0"), path: `${root}/${fileName}`, relativePath: fileName, fileName, extension: "mp3", sizeBytes: 1000, title: null, artist: null, album: null, trackNumber: null, discNumber: null, durationSeconds: 60 };
      });
      window.__answers.scan_library = { value: { rootPath: root, tracks, skippedMetadata: 0, warnings: [] } };
    },
    [musicRoot, total],
  );
  await page.locator(".empty-state .button.primary").click();
  await page.locator(".track-row").first().waitFor();
  return opened;
}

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
 * A recording fake of the host's injected bridge. Every call is kept in
 * window.__calls as { command, args } (args "(none)" when the page sent no
 * argument object). `frontendReady` decides how frontend_ready answers:
 * "ok", "fail" or "hang". Other commands answer from window.__answers by
 * name: { value }, { error }, { hold: true } (kept until the test calls
 * window.__release(command, answer)), or { sequence: [answer, ...] } for
 * successive calls; a command without an answer gets null. A stand-in of
 * the native side (stand-in.mjs), when installed, answers the commands it
 * knows before the table does. The test sends events with
 * window.__emit(name, payload).
 */
function fakeBridge({ frontendReady, locale, answers }) {
  window.__calls = [];
  window.__violations = [];
  window.__answers = answers;
  window.__held = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.effectiveDirective} ${event.blockedURI}`);
  });
  if (locale !== null) localStorage.setItem("usb-velmarine-locale", locale);
  const receivers = new Set();
  let nextListenId = 1;
  window.__emit = (name, payload) => {
    for (const receiver of [...receivers]) receiver(name, JSON.parse(JSON.stringify(payload)));
  };
  const settle = (answer) => {
    if (answer === undefined) return Promise.resolve(null);
    if (Object.hasOwn(answer, "error")) return Promise.reject(answer.error);
    return Promise.resolve(JSON.parse(JSON.stringify(answer.value ?? null)));
  };
  window.__release = (command, answer) => {
    const index = window.__held.findIndex((entry) => entry.command === command);
    if (index < 0) throw new Error(`nothing held for ${command}`);
    const [entry] = window.__held.splice(index, 1);
    settle(answer).then((value) => {
      window.__releasedAt = performance.now();
      entry.resolve(value);
    }, entry.reject);
  };
  Object.defineProperty(window, "__VELMARINE_HOST__", {
    value: Object.freeze({
      invoke(command, args) {
        window.__calls.push({ command, args: args === undefined ? "(none)" : JSON.parse(JSON.stringify(args)) });
        if (command === "frontend_ready") {
          if (frontendReady === "fail") return Promise.reject("主窗口尚未就绪。");
          if (frontendReady === "hang") return new Promise(() => {});
          return Promise.resolve(null);
        }
        if (command === "plugin:event|listen") return Promise.resolve(nextListenId++);
        if (command === "plugin:event|unlisten") return Promise.resolve(null);
        const stood = window.__standIn?.(command, args === undefined ? undefined : JSON.parse(JSON.stringify(args)));
        if (stood !== undefined) return stood;
        let answer = window.__answers[command];
        if (answer !== undefined && Object.hasOwn(answer, "sequence")) answer = answer.sequence.shift();
        if (answer !== undefined && answer.hold) {
          return new Promise((resolve, reject) => window.__held.push({ command, resolve, reject }));
        }
        return settle(answer);
      },
      onEvent(receiver) {
        receivers.add(receiver);
        return () => receivers.delete(receiver);
      },
    }),
  });
}

// One browser per test file, started at its first page; each page gets a
// context of its own (storage, permissions and clock apart), which costs a
// fraction of a browser start.
let launched = null;
after(async () => (await launched)?.close());

/**
 * A fresh browser context with the fake bridge installed in every page,
 * and with `world` (stand-in.mjs) the stateful stand-in of the native side.
 */
export async function openPage({ frontendReady = "ok", locale = null, answers = {}, viewport = { width: 1100, height: 780 }, world = null } = {}) {
  launched ??= chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
  const context = await (await launched).newContext({ viewport });
  await context.addInitScript(fakeBridge, { frontendReady, locale, answers });
  if (world !== null) await context.addInitScript(installStandIn, world);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  return {
    page,
    errors,
    async close() {
      await context.close();
    },
  };
}

/**
 * The music folder (five tracks, 41 MB) chosen and scanned against the
 * stateful stand-in, with `drives` beside it: `world` and `answers` add to
 * the defaults, and `initScript` runs in the page after the stand-in.
 */
export async function scannedStandInPage(server, drives, { world = {}, answers = {}, locale = null, initScript = null } = {}) {
  const start = { drives: [musicDrive, ...drives], folders: [], scans: { [musicRoot]: libraryScan() }, status: statusNone, ...world };
  const opened = await openPage({ answers: desktopAnswers({ "plugin:dialog|open": { value: musicRoot }, ...answers }), world: start, locale });
  const { page } = opened;
  if (initScript !== null) await page.context().addInitScript(initScript);
  await page.goto(`${server.origin}/`);
  await page.locator(".empty-state .button.primary").click();
  await page.locator(".track-row").first().waitFor();
  return opened;
}
