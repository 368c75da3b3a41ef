// The Simplified Chinese native-message catalog: every key is its own text.

import { en, type NativeCatalog, type NativeKey } from "./en";

export const zhCN: NativeCatalog = Object.fromEntries(Object.keys(en).map((key) => [key, key])) as Record<
  NativeKey,
  string
>;
