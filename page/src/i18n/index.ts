// Interface languages, the current language and the lookup of interface
// texts by key. The operating system's language is never consulted: the
// first start is English, and English fills any text a catalog lacks.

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

type Catalog = Readonly<Record<string, string>>;

export const uiCatalogs: Readonly<Record<Locale, Catalog>> = {
  en: { "音乐排序": "Music order" },
  "zh-CN": { "音乐排序": "音乐排序" },
  "zh-TW": { "音乐排序": "音樂排序" },
  ja: { "音乐排序": "音楽の並べ替え" },
  vi: { "音乐排序": "Sắp xếp nhạc" },
  th: { "音乐排序": "จัดลำดับเพลง" },
  es: { "音乐排序": "Orden de la música" },
  fr: { "音乐排序": "Ordre de la musique" },
};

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

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

/** Fills every {name} that has an argument, in one pass. */
export function fillPlaceholders(text: string, args: Readonly<Record<string, string | number>> = {}): string {
  return text.replace(placeholder, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole,
  );
}

/** The text of `key` in the current language, then English, then the key itself. */
export function translate(key: string, args: Readonly<Record<string, string | number>> = {}): string {
  const own = uiCatalogs[current][key];
  const english = uiCatalogs.en[key];
  const text = typeof own === "string" ? own : typeof english === "string" ? english : key;
  return fillPlaceholders(text, args);
}
