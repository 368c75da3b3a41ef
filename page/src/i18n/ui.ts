// The interface catalogs and the lookup of interface texts by key. A text
// missing from the current language falls back to English, then to the key
// itself (for sentence keys, the Simplified Chinese text). A text with a
// count takes the form of that count's plural category in the language the
// text comes from.

import { getLocale, type Locale } from "./locale";
import { fillPlaceholders, ownText, type Arguments } from "./placeholders";
import { pluralForm, uiPlurals } from "./plurals";
import { en, type UiCatalog } from "./ui/en";
import { es } from "./ui/es";
import { fr } from "./ui/fr";
import { ja } from "./ui/ja";
import { th } from "./ui/th";
import { vi } from "./ui/vi";
import { zhCN } from "./ui/zh-CN";
import { zhTW } from "./ui/zh-TW";

export type { UiCatalog, UiKey } from "./ui/en";

export const uiCatalogs: Readonly<Record<Locale, UiCatalog>> = {
  en,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  ja,
  vi,
  th,
  es,
  fr,
};

/** The text of `key` in the current language, then English, then the key itself, with placeholders filled. */
export function translate(key: string, args: Arguments = {}): string {
  const current = getLocale();
  const own = ownText(uiCatalogs[current], key);
  const language: Locale = own === undefined ? "en" : current;
  const text = own ?? ownText(uiCatalogs.en, key) ?? key;
  const count = Object.hasOwn(args, "count") ? args.count : undefined;
  return fillPlaceholders(pluralForm(uiPlurals, language, key, count) ?? text, args);
}
