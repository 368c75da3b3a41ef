// Translation of the messages native code sends (Simplified Chinese
// sentences with paths, names, numbers and nested error texts filled into
// fixed frames) and of the page's own messages written in the same style.
// Exact sentences are looked up; filled-in frames are recognised by
// patterns built from the catalog's templated keys, and the nested texts in
// them are translated in turn; the counts and byte counts in them are
// written as the language writes figures (in Simplified Chinese too, whose
// texts are otherwise their own keys). Maintenance errors are codes, mapped
// to interface keys instead. Whatever is not recognised stays as it is.

import { getLocale, isLocale } from "./locale";
import { formatCount, formatSize } from "./numbers";
import { fillPlaceholders, ownText, placeholderNames } from "./placeholders";
import { nativePlurals, pluralForm } from "./plurals";
import { en } from "./native/en";
import { es } from "./native/es";
import { fr } from "./native/fr";
import { ja } from "./native/ja";
import { th } from "./native/th";
import { vi } from "./native/vi";
import { zhCN } from "./native/zh-CN";
import { zhTW } from "./native/zh-TW";
import type { NativeCatalog } from "./native/en";
import type { UiKey } from "./ui/en";

export type { NativeCatalog, NativeKey } from "./native/en";

export const nativeCatalogs: Readonly<Record<string, NativeCatalog>> = {
  en,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  ja,
  vi,
  th,
  es,
  fr,
};

/** Texts longer than this (in UTF-16 code units) are not examined. */
export const maxTranslatedLength = 32_768;
/** Nested texts are translated down to this depth, no further. */
export const maxNestingDepth = 8;

export interface MessagePattern {
  key: string;
  /** Placeholder names, in order of appearance. */
  names: readonly string[];
  /** The texts before, between and after the placeholders (one more than names). */
  literals: readonly string[];
  /** UTF-16 code units of the key without its placeholders. */
  specificity: number;
}

function buildPattern(key: string): MessagePattern {
  const literals = key.split(/\{[A-Za-z0-9_]+\}/);
  return { key, names: placeholderNames(key), literals, specificity: literals.join("").length };
}

/** The templated keys of the catalog, most specific first; ties keep catalog order. */
export const messagePatterns: readonly MessagePattern[] = Object.keys(en)
  .filter((key) => placeholderNames(key).length > 0)
  .map(buildPattern)
  .sort((a, b) => b.specificity - a.specificity);

/**
 * The parts captured by the placeholders when `pattern` matches the whole
 * text, each as short as it can be from the first to the last, else null.
 * Taking for each inner literal its first occurrence gives exactly those
 * parts: any later choice only moves the remaining literals to the right.
 */
export function matchPattern(pattern: MessagePattern, text: string): string[] | null {
  const { literals } = pattern;
  const first = literals[0] as string;
  const last = literals[literals.length - 1] as string;
  const end = text.length - last.length;
  if (end < first.length || !text.startsWith(first) || !text.endsWith(last)) return null;
  const parts: string[] = [];
  let position = first.length;
  for (const literal of literals.slice(1, -1)) {
    const at = text.indexOf(literal, position);
    if (at === -1 || at + literal.length > end) return null;
    parts.push(text.slice(position, at));
    position = at + literal.length;
  }
  parts.push(text.slice(position, end));
  return parts;
}

/**
 * True when a captured path or name may have been cut short: the literal
 * that follows it occurs in the text once more, after the occurrence the
 * match used. Other placeholders are never tested.
 */
export function isAmbiguousMatch(pattern: MessagePattern, text: string, parts: readonly string[]): boolean {
  let position = (pattern.literals[0] as string).length;
  for (const [index, name] of pattern.names.entries()) {
    const partEnd = position + (parts[index] as string).length;
    const next = pattern.literals[index + 1] as string;
    if ((name === "path" || name === "name") && next !== "" && text.indexOf(next, partEnd + 1) !== -1) return true;
    position = partEnd + next.length;
  }
  return false;
}

// Captured parts that are figures rather than words: counts shown grouped,
// byte counts shown as sizes, in the language of the text.
const figureParts: Readonly<Record<string, (value: number, language: string) => string>> = {
  count: formatCount,
  needed: formatSize,
  available: formatSize,
};

/** `text` in `language`, or `text` unchanged when nothing recognises it. */
export function translateBackendMessage(text: string, language: string = getLocale(), depth = 0): string {
  if (text === "" || depth >= maxNestingDepth || text.length > maxTranslatedLength) return text;
  const code = isLocale(language) ? language : "en";
  const catalog = nativeCatalogs[code];
  // A captured count in decimal picks the plural form, in the language the text comes from.
  const textOf = (key: string, count?: string) => {
    const own = ownText(catalog, key);
    const number = count !== undefined && /^[0-9]+$/.test(count) ? Number(count) : undefined;
    return pluralForm(nativePlurals, own === undefined ? "en" : code, key, number) ?? own ?? (ownText(en, key) as string);
  };
  if (Object.hasOwn(en, text)) return textOf(text);
  for (const pattern of messagePatterns) {
    const parts = matchPattern(pattern, text);
    if (parts === null) continue;
    if (isAmbiguousMatch(pattern, text, parts)) return text;
    const values = Object.fromEntries(
      pattern.names.map((name, index) => {
        const part = parts[index] as string;
        if (name === "detail" || name === "extra") return [name, translateBackendMessage(part, language, depth + 1)];
        const figure = Object.hasOwn(figureParts, name) && /^[0-9]{1,15}$/.test(part) ? figureParts[name] : undefined;
        return [name, figure === undefined ? part : figure(Number(part), code)];
      }),
    );
    const count = pattern.names.indexOf("count");
    return fillPlaceholders(textOf(pattern.key, count < 0 ? undefined : parts[count]), values);
  }
  return text;
}

const maintenanceCodeKeys = new Map<string, UiKey>([
  ["cancelled", "maintenance.errorCancelled"],
  ["changed", "maintenance.errorChanged"],
  ["collision", "maintenance.errorCollision"],
  ["recoveryRequired", "maintenance.errorRecovery"],
  ["invalidRecord", "maintenance.errorRecord"],
  ["journalTooLarge", "maintenance.errorRecord"],
  ["outsideSource", "maintenance.errorPath"],
  ["invalidPath", "maintenance.errorPath"],
  ["nameTooLong", "maintenance.errorPath"],
  ["notRegularFile", "maintenance.errorPath"],
  ["hardLink", "maintenance.errorPath"],
  ["notAudio", "maintenance.errorPath"],
  ["duplicate", "maintenance.errorPath"],
  ["unsupportedPlatform", "maintenance.errorUnavailable"],
  ["state_unavailable", "maintenance.errorUnavailable"],
  ["stalePlan", "maintenance.errorStale"],
  ["stale_plan", "maintenance.errorStale"],
  ["trackLimit", "maintenance.errorLimit"],
  ["nothingToRestore", "maintenance.errorNothing"],
  ["selectOriginalFolder", "maintenance.errorOriginalFolder"],
  ["renameUnsupported", "maintenance.errorRename"],
  ["volumeUnidentified", "maintenance.errorVolume"],
  ["unsupportedName", "maintenance.errorName"],
  ["driveFull", "maintenance.errorFull"],
]);

// Codes whose detail says which text applies, rather than being shown: a
// volume's unreadable identity, named as the drive keeps it.
const maintenanceDetailKeys = new Map<string, ReadonlyMap<string, UiKey>>([
  [
    "volumeUnidentified",
    new Map<string, UiKey>([
      ["serial", "maintenance.errorVolume"],
      ["uuid", "maintenance.errorVolumeId"],
      ["", "maintenance.errorVolumeId"],
    ]),
  ],
]);

export interface MaintenanceError {
  /** The interface key of the code (`maintenance.errorFailed` for io, task_failed and unknown codes). */
  key: UiKey;
  /** The text after the code's colon and white space, or "". */
  detail: string;
}

// "maintenance:", a code, then optionally a colon, white space and a detail.
// A joined text ("maintenance:collision; maintenance:io: ...", made when a
// rename and its follow-up both fail) takes its first code, the second text
// becoming the detail.
const maintenanceText = /^maintenance:([A-Za-z_]+)(?::\s*([\s\S]*)|; ([\s\S]*))?$/;

/** The interface key and detail of a maintenance error text, or null for any other error. */
export function maintenanceErrorKey(error: unknown): MaintenanceError | null {
  const text = error instanceof Error ? error.message : String(error);
  const match = maintenanceText.exec(text);
  if (match === null) return null;
  const code = match[1] as string;
  const detail = match[2] ?? match[3] ?? "";
  const chosen = maintenanceDetailKeys.get(code)?.get(detail);
  if (chosen !== undefined) return { key: chosen, detail: "" };
  return { key: maintenanceCodeKeys.get(code) ?? "maintenance.errorFailed", detail };
}
