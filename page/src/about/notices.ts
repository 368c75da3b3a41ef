// The open-source notices: one long text generated when the page is built,
// in a module of its own that is loaded only when the notices are opened.

import type { InjectionKey } from "vue";

export type NoticesLoader = () => Promise<string>;

/** Loads the notices module through the page's module loader. */
export const loadNotices: NoticesLoader = async () => (await import("./notices-text")).default;

/** Lets tests hand the About page a loader of their own. */
export const noticesLoaderKey: InjectionKey<NoticesLoader> = Symbol("notices loader");
