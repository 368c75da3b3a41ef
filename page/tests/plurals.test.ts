// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { nativeCatalogs, placeholderNames, setLocale, supportedLanguages, translate, translateBackendMessage, uiCatalogs } from "../src/i18n";
import { nativePlurals, uiPlurals, type PluralTable } from "../src/i18n/plurals";
import { formatSize } from "../src/rules/tracks";

// Counts take the form of their plural category in the page's language, and
// sizes the language's decimal separator: one table of counts and one of
// sizes per language, as the person reads them.

afterEach(() => setLocale("en"));

const counts = [0, 1, 2, 5, 21];
const countTexts: Readonly<Record<string, readonly string[]>> = {
  en: ["0 tracks", "1 track", "2 tracks", "5 tracks", "21 tracks"],
  "zh-CN": ["0 首", "1 首", "2 首", "5 首", "21 首"],
  "zh-TW": ["0 首", "1 首", "2 首", "5 首", "21 首"],
  ja: ["0 曲", "1 曲", "2 曲", "5 曲", "21 曲"],
  vi: ["0 bài", "1 bài", "2 bài", "5 bài", "21 bài"],
  th: ["0 เพลง", "1 เพลง", "2 เพลง", "5 เพลง", "21 เพลง"],
  es: ["0 canciones", "1 canción", "2 canciones", "5 canciones", "21 canciones"],
  // French counts 0 as singular.
  fr: ["0 morceau", "1 morceau", "2 morceaux", "5 morceaux", "21 morceaux"],
};

const sizes = [1023, 1536, 87_654_321, 1024 ** 3, 5 * 1024 ** 5];
const pointSizes = ["1023 B", "1.5 KB", "83.6 MB", "1.0 GB", "5120.0 TB"];
const commaSizes = ["1023 B", "1,5 KB", "83,6 MB", "1,0 GB", "5120,0 TB"];
const sizeTexts: Readonly<Record<string, readonly string[]>> = {
  en: pointSizes,
  "zh-CN": pointSizes,
  "zh-TW": pointSizes,
  ja: pointSizes,
  th: pointSizes,
  vi: commaSizes,
  es: commaSizes,
  fr: commaSizes,
};

describe.each(supportedLanguages.map((language) => language.code))("%s", (code) => {
  it("counts 0, 1, 2, 5 and 21 tracks", () => {
    setLocale(code);
    const shown = counts.map((count) => translate("{count} 首 · {size}", { count, size: "" }).replace(/ · $/, ""));
    expect(shown).toEqual(countTexts[code]);
  });

  it("writes sizes with its decimal separator and the same rounding", () => {
    setLocale(code);
    expect(sizes.map((bytes) => formatSize(bytes))).toEqual(sizeTexts[code]);
  });
});

describe("plural forms", () => {
  it("follow the text's count, with the total beside it left alone", () => {
    setLocale("es");
    expect(translate("copy.selected", { count: 1, total: 5, size: "4,0 MB" })).toBe("Seleccionada 1 / 5 · 4,0 MB");
    expect(translate("copy.selected", { count: 5, total: 5, size: "4,0 MB" })).toBe("Seleccionadas 5 / 5 · 4,0 MB");
    setLocale("en");
    expect(translate("{completed} / {count} 个文件", { completed: 0, count: 1 })).toBe("0 / 1 file");
    expect(translate("{completed} / {count} 个文件", { completed: 1, count: 8 })).toBe("1 / 8 files");
  });

  it("of a count native code filled in are chosen by that count", () => {
    const adjusted = (count: number) => `${count} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。`;
    expect(translateBackendMessage(adjusted(1), "en")).toBe(
      "1 output filename was numbered or adjusted for the drive’s file system. Source filenames were not changed.",
    );
    expect(translateBackendMessage(adjusted(21), "en")).toBe(
      "21 output filenames were numbered or adjusted for the drive’s file system. Source filenames were not changed.",
    );
    expect(translateBackendMessage(adjusted(0), "fr")).toMatch(/^0 nom de fichier de sortie a été numéroté/);
    expect(translateBackendMessage(adjusted(1), "ja")).toMatch(/^1 個の出力ファイル名/);
  });

  // A form is a text of its language: the catalog has the key, the category
  // is one the language has, and the placeholders are the catalog text's.
  it.each([
    { kind: "interface", table: uiPlurals as PluralTable<string>, catalogs: uiCatalogs as Readonly<Record<string, Readonly<Record<string, string>>>> },
    { kind: "native-message", table: nativePlurals as PluralTable<string>, catalogs: nativeCatalogs as Readonly<Record<string, Readonly<Record<string, string>>>> },
  ])("of the $kind catalogs match their catalog texts", ({ table, catalogs }) => {
    const wrong: string[] = [];
    for (const [code, forms] of Object.entries(table)) {
      const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
      if (categories.length === 1) wrong.push(`${code} has no plural forms`);
      for (const [key, byCategory] of Object.entries(forms ?? {})) {
        const text = catalogs[code]?.[key];
        if (text === undefined) wrong.push(`${code}: ${key} is no catalog key`);
        for (const [category, form] of Object.entries(byCategory ?? {})) {
          if (!categories.includes(category as Intl.LDMLPluralRule)) wrong.push(`${code}: ${key} has the category ${category}`);
          if (text !== undefined && placeholderNames(form as string).sort().join() !== placeholderNames(text).sort().join()) {
            wrong.push(`${code}: ${key} ${category} has other placeholders`);
          }
        }
      }
    }
    expect(wrong).toEqual([]);
  });
});
