// Placeholders of catalog texts: a name of ASCII letters, digits and
// underscores in braces ({count}, {detail}).

import { formatCount } from "./numbers";

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

export type Arguments = Readonly<Record<string, string | number>>;

/** The placeholder names of `text`, in order of appearance (repeats kept). */
export function placeholderNames(text: string): string[] {
  return Array.from(text.matchAll(placeholder), (match) => match[1] as string);
}

/**
 * `text` with every placeholder that has an own argument replaced by it
 * (numbers with the digit grouping of the page's language); others stay.
 * One pass: inserted text is not searched again.
 */
export function fillPlaceholders(text: string, args: Arguments = {}): string {
  return text.replace(placeholder, (whole, name: string) => {
    if (!Object.hasOwn(args, name)) return whole;
    const value = args[name];
    return typeof value === "number" ? formatCount(value) : String(value);
  });
}

/** The text under `key` when the catalog has it as its own property. */
export function ownText(catalog: Readonly<Record<string, string>> | undefined, key: string): string | undefined {
  if (catalog === undefined || !Object.hasOwn(catalog, key)) return undefined;
  const text = catalog[key];
  return typeof text === "string" ? text : undefined;
}
