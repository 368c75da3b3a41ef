// Entry of the page document. Only the start-up logic is loaded eagerly;
// the framework, the root component and the styles load in parallel. The
// module loader is exported for the root component's lazily loaded parts.

import { safeStorage } from "./i18n/locale";
import { loadModule } from "./startup/loader";
import { shownKey } from "./startup/shown";
import { runStartup } from "./startup/startup";
import styleUrl from "./style.css?url";

export { loadModule };

runStartup({
  document,
  storage: safeStorage(),
  async loadAndMount(target) {
    const [vue, root] = await Promise.all([
      import("vue"),
      import("./App.vue"),
      // The global style sheet is loaded as a style sheet only.
      loadModule(async () => undefined, [styleUrl]),
    ]);
    let shown: () => void = () => undefined;
    const onScreen = new Promise<void>((resolve) => (shown = resolve));
    vue.createApp(root.default).provide(shownKey, onScreen).mount(target);
    return { nextTick: () => vue.nextTick(), shown };
  },
  loadHost: () => import("./host/core"),
  reload: () => window.location.reload(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
});
