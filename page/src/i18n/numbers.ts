// Numbers as the page shows them in its language: counts grouped by the
// language's rules ("100,000", "100 000", "100.000"), sizes in the largest
// fitting unit with the language's decimal separator. Formats are built
// once per language.

import { getLocale } from "./locale";

const countFormats = new Map<string, Intl.NumberFormat>();
const sizeFormats = new Map<string, Intl.NumberFormat>();

function cached(formats: Map<string, Intl.NumberFormat>, key: string, make: () => Intl.NumberFormat): Intl.NumberFormat {
  let format = formats.get(key);
  if (format === undefined) {
    format = make();
    formats.set(key, format);
  }
  return format;
}

/** `value` with the digit grouping of `locale` (the page's language by default); whole numbers exactly, however large. */
export function formatCount(value: number, locale: string = getLocale()): string {
  const format = cached(countFormats, locale, () => new Intl.NumberFormat(locale, { maximumFractionDigits: 20 }));
  return Number.isSafeInteger(value) || !Number.isInteger(value) ? format.format(value) : format.format(BigInt(value));
}

const sizeUnits = ["B", "KB", "MB", "GB", "TB"] as const;

/**
 * The size in the largest unit not above it (TB at most): "1023 B",
 * "1.5 KB", "1.0 MB" ("1,5 KB" in French); "0 B" for zero, negative and
 * non-finite values. The number is written with the decimal separator of
 * `locale` (the page's language by default), never grouped.
 */
export function formatSize(bytes: number, locale: string = getLocale()): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  // Dividing in steps rather than through logarithms keeps exact powers of
  // 1024 in their own unit whatever the rounding of Math.log.
  let exponent = 0;
  let value = bytes;
  while (value >= 1024 && exponent < sizeUnits.length - 1) {
    value /= 1024;
    exponent += 1;
  }
  // Rounded here, so the language changes the separator and nothing else.
  const digits = exponent === 0 ? 0 : 1;
  const amount = exponent === 0 ? Math.round(value) : Number(value.toFixed(1));
  const format = cached(sizeFormats, `${locale} ${digits}`, () =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }),
  );
  return `${format.format(amount)} ${sizeUnits[exponent]}`;
}
