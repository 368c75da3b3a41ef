import type { InjectionKey } from "vue";

/**
 * Settles once start-up shows the interface in place of its card (the root
 * is mounted hidden, before the window is shown); none where no start-up
 * card comes first.
 */
export const shownKey: InjectionKey<Promise<void>> = Symbol("shown");
