// Entry of the page document. Only the start-up logic is loaded eagerly;
// the framework, the root component and the styles load in parallel.

import { safeStorage } from "./i18n/locale";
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

runStartup({
  document,
  storage: safeStorage(),
  async loadAndMount(target) {
    const [vue, root] = await Promise.all([import("vue"), import("./App.vue"), loadStyleSheet(styleUrl)]);
    vue.createApp(root.default).mount(target);
    return { nextTick: () => vue.nextTick() };
  },
  loadHost: () => import("./host/core"),
  reload: () => window.location.reload(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
});
