/// <reference types="vite/client" />

declare module "*.vue" {
  import type { DefineComponent } from "vue";
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

declare module "virtual:open-source-notices" {
  /** The list of the open-source notices (see tools/notices-plugin.ts). */
  const notices: import("./src/about/notices").OpenSourceNotices;
  export default notices;
}

declare module "virtual:open-source-notice-texts" {
  /** The licence texts that the list's components refer to. */
  const texts: import("./src/about/notices").NoticeTexts;
  export default texts;
}
