// The page's start-up: the card in the stored language, the parallel load
// of the framework, the root component and the global styles, the mount,
// and the native `frontend_ready` call that shows the hidden window. Every
// way out calls `frontend_ready`, so the window is always shown.

import { storedLocale, type Locale } from "../i18n/locale";
import { startupTexts, type StartupTexts } from "./texts";

export const watchdogMs = 12_000;

/** Where a page keeps itself for a document loaded again in its window (app/session.ts). */
export const keptSessionKey = "usb-velmarine-session-v1";

/** The window's session storage, or undefined where it cannot be reached. */
function windowSession(): Pick<Storage, "getItem"> | undefined {
  try {
    return typeof sessionStorage === "undefined" ? undefined : sessionStorage;
  } catch {
    return undefined;
  }
}

/** True when a page ran before this one in the window: it kept itself in the window's session storage. */
function loadedAgain(session: Pick<Storage, "getItem"> | undefined): boolean {
  try {
    return (session?.getItem(keptSessionKey) ?? null) !== null;
  } catch {
    return false;
  }
}

/** A mounted interface, as far as start-up needs it. */
export interface MountedRoot {
  nextTick(): Promise<void>;
  /** Told once the interface is on screen in place of the card. */
  shown?(): void;
}

/** Everything start-up touches, so that tests can replace it. */
export interface StartupEnvironment {
  document: Document;
  storage: Pick<Storage, "getItem"> | undefined;
  /** The window's session storage; read from the window where not given. */
  session?: Pick<Storage, "getItem"> | undefined;
  /** Loads the framework, the root component and the global styles, and mounts the root on `target`. */
  loadAndMount(target: HTMLElement): Promise<MountedRoot>;
  /** The host's page interface; loaded lazily. */
  loadHost(): Promise<{ isHost(): boolean; invoke(command: string): Promise<unknown> }>;
  reload(): void;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface StartupHandle {
  locale: Locale;
  /** Settles when the first start attempt has ended, either way. */
  done: Promise<void>;
  isReady(): boolean;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function runStartup(env: StartupEnvironment): StartupHandle {
  const doc = env.document;
  const locale = storedLocale(env.storage);
  const texts: StartupTexts = startupTexts[locale];
  let pageReady = false;

  doc.documentElement.lang = locale;
  const put = (id: string, text: string) => {
    const element = doc.getElementById(id);
    if (element) element.textContent = text;
  };
  put("startup-title", texts.loading);
  // "Nothing has been read or changed" is said only at the start, not to a
  // page loaded again while the page before it may have read or be writing.
  put("startup-detail", loadedAgain("session" in env ? env.session : windowSession()) ? texts.reloadDetail : texts.detail);
  put("startup-retry", texts.retry);
  put("startup-hint", texts.hint);

  doc.getElementById("startup-retry")?.addEventListener("click", (event) => {
    event.preventDefault();
    env.reload();
  });

  const notifyFrontendReady = async () => {
    const host = await env.loadHost();
    if (host.isHost()) await host.invoke("frontend_ready");
  };

  const showStartupFailure = async (message: string) => {
    if (pageReady) return;
    put("startup-title", texts.failed);
    put("startup-detail", `${message} ${texts.retryHint}`);
    const card = doc.getElementById("startup");
    const app = doc.getElementById("app");
    if (card) card.hidden = false;
    if (app) app.hidden = true;
    try {
      await notifyFrontendReady();
    } catch {
      // The window must show even when the host refuses; the card says why.
    }
  };

  const watchdog = env.setTimeout(() => {
    void showStartupFailure(texts.timeout);
  }, watchdogMs);

  const startPage = async () => {
    try {
      const app = doc.getElementById("app");
      if (!app) throw new Error("The element #app is missing.");
      const root = await env.loadAndMount(app);
      await root.nextTick();
      await notifyFrontendReady();
      pageReady = true;
      env.clearTimeout(watchdog);
      app.hidden = false;
      const card = doc.getElementById("startup");
      if (card) card.hidden = true;
      root.shown?.();
    } catch (error) {
      env.clearTimeout(watchdog);
      await showStartupFailure(errorText(error));
    }
  };

  return { locale, done: startPage(), isReady: () => pageReady };
}
