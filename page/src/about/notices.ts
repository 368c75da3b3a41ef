// The open-source notices of the About page. The text is generated when the
// page is built and kept in a module of its own, which the page fetches only
// when the notices are opened; it is not part of the main script.

import type { InjectionKey } from "vue";

export type NoticesLoader = () => Promise<string>;

/**
 * Loads the notices text. Rejects when the module cannot be loaded (the
 * caller offers to try again); a later call loads it anew.
 */
export async function loadOpenSourceNotices(): Promise<string> {
  const module = await import("virtual:open-source-notices");
  return module.default;
}

/** Lets tests hand the About page a loader of their own. */
export const noticesLoaderKey: InjectionKey<NoticesLoader> = Symbol("notices loader");
