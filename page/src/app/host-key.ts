import type { InjectionKey } from "vue";
import type { Host } from "../host/core";

/** Lets a test mount the root on a fake host; the page itself uses the bridge. */
export const hostKey: InjectionKey<Host> = Symbol("host");
