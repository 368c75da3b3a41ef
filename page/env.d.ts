/// <reference types="vite/client" />

declare module "*.vue" {
  import type { DefineComponent } from "vue";
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

declare module "virtual:open-source-notices" {
  /** The open-source notices as plain text (see tools/notices-plugin.ts). */
  const text: string;
  export default text;
}
