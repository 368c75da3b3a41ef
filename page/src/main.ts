// Entry of the page document. Only the start-up logic is loaded eagerly;
// the framework, the root component and the styles load in parallel.

import { runStartup } from "./startup/startup";
import styleUrl from "./style.css?url";

function loadStyleSheet(href: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    link.addEventListener("load", () => resolve());
    link.addEventListener("error", () => reject(new Error(`Could not load ${href}`)));
    document.head.appendChild(link);
  });
}

/** Loads a lazily imported module of the page; Vite preloads its dependencies. */
export function loadModule<T>(load: () => Promise<T>): Promise<T> {
  return load();
}

function safeStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

runStartup({
  document,
  storage: safeStorage(),
  async loadAndMount(target) {
    const [vue, root] = await Promise.all([
      loadModule(() => import("vue")),
      loadModule(() => import("./App.vue")),
      loadStyleSheet(styleUrl),
    ]);
    vue.createApp(root.default).mount(target);
    return { nextTick: () => vue.nextTick() };
  },
  loadHost: () => import("./host/core"),
  reload: () => window.location.reload(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
});
