import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keptSessionKey, runStartup, watchdogMs, type StartupEnvironment } from "../src/startup/startup";
import { sessionStorageKey } from "../src/app/session";
import { startupTexts } from "../src/startup/texts";
import { supportedLanguages } from "../src/i18n";

const cardMarkup = `
  <section id="startup" role="status">
    <div class="startup-card">
      <p id="startup-title">Starting…</p>
      <p id="startup-detail">detail</p>
      <a id="startup-retry" href="./">Reload</a>
      <small id="startup-hint">hint</small>
    </div>
  </section>
  <div id="app" hidden></div>`;

interface Fake {
  env: StartupEnvironment;
  calls: string[];
  reloads: number;
  /** Whether the card had gone each time the mounted root was told it is on screen. */
  shown: boolean[];
  mount: { resolve(): void; reject(error: unknown): void };
}

interface FakeOptions {
  stored?: string | null;
  storageThrows?: boolean;
  /** What the window's session storage holds under the kept session's key; "throws" when it cannot be read. */
  kept?: string | null | "throws";
  inHost?: boolean;
  readyFails?: boolean;
}

function fakeEnvironment(options: FakeOptions = {}): Fake {
  document.body.innerHTML = cardMarkup;
  let resolveMount!: () => void;
  let rejectMount!: (error: unknown) => void;
  const mounted = new Promise<void>((resolve, reject) => {
    resolveMount = resolve;
    rejectMount = reject;
  });
  const fake: Fake = {
    calls: [],
    reloads: 0,
    shown: [],
    mount: { resolve: () => resolveMount(), reject: (error) => rejectMount(error) },
    env: {
      document,
      storage: {
        getItem: (key: string) => {
          if (options.storageThrows) throw new Error("storage is off");
          return key === "usb-velmarine-locale" ? (options.stored ?? null) : null;
        },
      },
      session: {
        getItem: (key: string) => {
          if (options.kept === "throws") throw new Error("session storage is off");
          return key === keptSessionKey ? (options.kept ?? null) : null;
        },
      },
      loadAndMount: async () => {
        await mounted;
        return { nextTick: async () => {}, shown: () => fake.shown.push(hidden("startup") && !hidden("app")) };
      },
      loadHost: async () => ({
        isHost: () => options.inHost ?? true,
        invoke: async (command: string) => {
          fake.calls.push(command);
          if (options.readyFails) throw "主窗口尚未就绪。";
          return null;
        },
      }),
      reload: () => {
        fake.reloads += 1;
      },
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
  };
  return fake;
}

const text = (id: string) => document.getElementById(id)?.textContent;
const hidden = (id: string) => (document.getElementById(id) as HTMLElement).hidden;

describe("start-up language", () => {
  it.each([
    { label: "stored ja gives Japanese", stored: "ja", expected: "ja" },
    { label: "stored zh-TW gives Traditional Chinese", stored: "zh-TW", expected: "zh-TW" },
    { label: "upper-case JA gives English", stored: "JA", expected: "en" },
    { label: "lower-case zh-cn gives English", stored: "zh-cn", expected: "en" },
    { label: "unknown de gives English", stored: "de", expected: "en" },
    { label: "empty text gives English", stored: "", expected: "en" },
    { label: "nothing stored gives English", stored: null, expected: "en" },
  ])("$label", ({ stored, expected }) => {
    const fake = fakeEnvironment({ stored });
    const handle = runStartup(fake.env);
    expect(handle.locale).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
    const texts = startupTexts[expected as keyof typeof startupTexts];
    expect(text("startup-title")).toBe(texts.loading);
    expect(text("startup-detail")).toBe(texts.detail);
    expect(text("startup-retry")).toBe(texts.retry);
    expect(text("startup-hint")).toBe(texts.hint);
  });

  it("unreadable storage gives English", () => {
    const handle = runStartup(fakeEnvironment({ stored: "ja", storageThrows: true }).env);
    expect(handle.locale).toBe("en");
  });

  it("every language has all eight texts and its timeout names the 12 seconds", () => {
    for (const { code } of supportedLanguages) {
      const texts = startupTexts[code];
      for (const value of Object.values(texts)) expect(value.length).toBeGreaterThan(0);
      expect(Object.keys(texts).sort()).toEqual(["detail", "failed", "hint", "loading", "reloadDetail", "retry", "retryHint", "timeout"]);
      expect(texts.timeout).toContain("12");
    }
  });
});

describe("the card's detail", () => {
  // The page before may have scanned the folder, or be writing still.
  it.each([
    { label: "at the start, nothing has been read or changed", kept: null, detail: "detail" },
    { label: "in a page loaded again, a running operation goes on", kept: '{"view":"library"}', detail: "reloadDetail" },
    { label: "with the session storage unreadable, the start's", kept: "throws", detail: "detail" },
  ] as const)("$label", ({ kept, detail }) => {
    runStartup(fakeEnvironment({ stored: "es", kept }).env);
    expect(text("startup-detail")).toBe(startupTexts.es[detail]);
  });

  it("is chosen by the key the page keeps itself under", () => {
    expect(keptSessionKey).toBe(sessionStorageKey);
  });
});

describe("start-up run", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("mounts, sends frontend_ready once and swaps the card for the interface", async () => {
    const fake = fakeEnvironment();
    const handle = runStartup(fake.env);
    expect(hidden("startup")).toBe(false);
    expect(hidden("app")).toBe(true);
    fake.mount.resolve();
    await handle.done;
    expect(fake.calls).toEqual(["frontend_ready"]);
    expect(hidden("startup")).toBe(true);
    expect(hidden("app")).toBe(false);
    expect(fake.shown).toEqual([true]);
    await vi.advanceTimersByTimeAsync(watchdogMs * 2);
    expect(fake.calls).toEqual(["frontend_ready"]);
  });

  it("a load failure shows the error with the retry hint and still sends frontend_ready", async () => {
    const fake = fakeEnvironment({ stored: "fr" });
    const handle = runStartup(fake.env);
    fake.mount.reject(new Error("Failed to fetch dynamically imported module"));
    await handle.done;
    expect(text("startup-title")).toBe(startupTexts.fr.failed);
    expect(text("startup-detail")).toBe(`Failed to fetch dynamically imported module ${startupTexts.fr.retryHint}`);
    expect(fake.calls).toEqual(["frontend_ready"]);
    expect(hidden("startup")).toBe(false);
    expect(hidden("app")).toBe(true);
    expect(fake.shown).toEqual([]);
    await vi.advanceTimersByTimeAsync(watchdogMs * 2);
    expect(fake.calls).toEqual(["frontend_ready"]);
  });

  it("a thrown value that is not an error is shown as text", async () => {
    const fake = fakeEnvironment();
    const handle = runStartup(fake.env);
    fake.mount.reject("boom");
    await handle.done;
    expect(text("startup-detail")).toBe(`boom ${startupTexts.en.retryHint}`);
  });

  it("the watchdog shows the timeout card at 12 s and a late mount still reaches ready", async () => {
    const fake = fakeEnvironment();
    const handle = runStartup(fake.env);
    await vi.advanceTimersByTimeAsync(watchdogMs - 1);
    expect(fake.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(text("startup-title")).toBe(startupTexts.en.failed);
    expect(text("startup-detail")).toBe(`${startupTexts.en.timeout} ${startupTexts.en.retryHint}`);
    expect(fake.calls).toEqual(["frontend_ready"]);
    await vi.advanceTimersByTimeAsync(3000);
    fake.mount.resolve();
    await handle.done;
    expect(fake.calls).toEqual(["frontend_ready", "frontend_ready"]);
    expect(handle.isReady()).toBe(true);
    expect(fake.shown).toEqual([true]);
    expect(hidden("startup")).toBe(true);
    expect(hidden("app")).toBe(false);
  });

  it("a refused frontend_ready shows the native text, asks once more and keeps the interface hidden", async () => {
    const fake = fakeEnvironment({ readyFails: true });
    const handle = runStartup(fake.env);
    fake.mount.resolve();
    await handle.done;
    expect(text("startup-title")).toBe(startupTexts.en.failed);
    expect(text("startup-detail")).toBe(`主窗口尚未就绪。 ${startupTexts.en.retryHint}`);
    expect(fake.calls).toEqual(["frontend_ready", "frontend_ready"]);
    expect(hidden("app")).toBe(true);
    expect(handle.isReady()).toBe(false);
    expect(fake.shown).toEqual([]);
  });

  it("outside the host everything runs without the native call", async () => {
    const fake = fakeEnvironment({ inHost: false });
    const handle = runStartup(fake.env);
    fake.mount.resolve();
    await handle.done;
    expect(fake.calls).toEqual([]);
    expect(hidden("app")).toBe(false);
  });

  it("Reload reloads the page instead of following the link", () => {
    const fake = fakeEnvironment();
    runStartup(fake.env);
    const click = new MouseEvent("click", { cancelable: true, bubbles: true });
    document.getElementById("startup-retry")!.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(fake.reloads).toBe(1);
  });
});
