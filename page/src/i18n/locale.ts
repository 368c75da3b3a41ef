// Interface languages and the current language. The operating system's
// language is never consulted: the first start is English. Kept apart from
// the catalogs so that the start-up script can read the stored language
// without loading them.

export const supportedLanguages = [
  { code: "en", label: "English" },
  { code: "zh-CN", label: "简体中文 · Simplified Chinese" },
  { code: "zh-TW", label: "繁體中文 · Traditional Chinese" },
  { code: "ja", label: "日本語 · Japanese" },
  { code: "vi", label: "Tiếng Việt · Vietnamese" },
  { code: "th", label: "ไทย · Thai" },
  { code: "es", label: "Español · Spanish" },
  { code: "fr", label: "Français · French" },
] as const;

export type Locale = (typeof supportedLanguages)[number]["code"];

export const localeStorageKey = "usb-velmarine-locale";

const codes: readonly string[] = supportedLanguages.map((language) => language.code);

/** True for exactly one of the eight codes (case matters). */
export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && codes.includes(value);
}

/** The stored language, or "en" when storage is unreadable or holds anything else. */
export function storedLocale(storage: Pick<Storage, "getItem"> | undefined): Locale {
  try {
    const value = storage?.getItem(localeStorageKey);
    return isLocale(value) ? value : "en";
  } catch {
    return "en";
  }
}

/** The page's local storage, or undefined where it cannot be reached. */
export function safeStorage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

let current: Locale = storedLocale(safeStorage());
if (typeof document !== "undefined") document.documentElement.lang = current;

export function getLocale(): Locale {
  return current;
}

/** Makes `code` current ("en" when it is not one of the eight) and stores it. */
export function setLocale(code: string): void {
  current = isLocale(code) ? code : "en";
  if (typeof document !== "undefined") document.documentElement.lang = current;
  try {
    safeStorage()?.setItem(localeStorageKey, current);
  } catch {
    // Storage failures never reach the person; the choice lasts this session.
  }
}
