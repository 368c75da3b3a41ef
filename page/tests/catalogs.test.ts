// @vitest-environment node
import { describe, expect, it } from "vitest";
import { nativeCatalogs, placeholderNames, supportedLanguages, uiCatalogs } from "../src/i18n";

// Every language's catalogs against the English ones: the same keys in the
// same order, the same placeholders as the source text of each key, no
// empty text, and nothing left in another language.

type Catalog = Readonly<Record<string, string>>;

const codes = supportedLanguages.map((language) => language.code);
const han = /\p{Script=Han}/u;
const kana = /[\p{Script=Hiragana}\p{Script=Katakana}]/u;
const thai = /\p{Script=Thai}/u;

// Characters that exist only in simplified or only in traditional writing
// (neither is used in Japanese either), to tell the two Chinese catalogs apart.
const simplifiedOnly = "这们说设备录检择选复删务试标显辑进读传项认识时长间边变样类据库历载应开关闭单页网络态统节调码级绑联缓启动错误现为从后会过还没无么对实际该则输乐盘储";
const traditionalOnly = "這們說設備錄檢擇選複刪務試標顯輯進讀傳項認識時長間邊變樣類據庫歷載應開關閉單頁網絡態統節調碼級綁聯緩啟動錯誤現為從後會過還沒無麼對實際該則輸樂盤儲檔";
const charsOf = (text: string, set: string) => [...text].filter((c) => set.includes(c));

// Latin words that stay as they are in every language: names, formats and
// technical terms. File names and paths are removed before the check.
const keptWords = new Set([
  "USB", "Velmarine", "Microsoft", "Store", "Windows", "macOS", "U",
  "MP3", "FAT", "FAT32", "exFAT", "GiB", "Unicode", "SHA-256", "ID", "null", "JVX", "jvx", "xvj",
  "Alt", "Enter", "F2", "Home", "End", "Page", "Up", "Down",
]);

// Texts that read the same as the English ones in a language.
const sameAsEnglish: Readonly<Record<string, readonly string[]>> = {
  fr: ["Version {version}", "Position"],
};

function latinWords(text: string): string[] {
  const stripped = text
    .replace(/\{[A-Za-z0-9_]+\}/g, " ")
    .replace(/[\w-]+\.mp3/g, " ")
    .replace(/(?<![\w.])(\/[\w.-]+){2,}/g, " ")
    .replace(/[A-Z]:\\/g, " ");
  return stripped.match(/\p{Script=Latin}[\p{Script=Latin}0-9-]*/gu) ?? [];
}

/** What is wrong with `text` as a text of `code`, or "" when nothing is. */
function foreignScript(code: string, text: string): string {
  switch (code) {
    case "en":
    case "es":
    case "fr":
    case "vi":
      return han.test(text) || kana.test(text) || thai.test(text) ? "CJK or Thai script" : "";
    case "th":
      if (han.test(text) || kana.test(text)) return "CJK script";
      break;
    case "ja":
      if (thai.test(text)) return "Thai script";
      if (charsOf(text, simplifiedOnly).length > 0) return `simplified ${charsOf(text, simplifiedOnly).join("")}`;
      break;
    case "zh-TW":
      if (kana.test(text) || thai.test(text)) return "kana or Thai script";
      if (charsOf(text, simplifiedOnly).length > 0) return `simplified ${charsOf(text, simplifiedOnly).join("")}`;
      break;
    case "zh-CN":
      if (kana.test(text) || thai.test(text)) return "kana or Thai script";
      if (charsOf(text, traditionalOnly).length > 0) return `traditional ${charsOf(text, traditionalOnly).join("")}`;
      break;
  }
  const english = latinWords(text).filter((word) => !keptWords.has(word));
  return english.length > 0 ? `Latin words ${english.join(" ")}` : "";
}

const sorted = (names: string[]) => [...names].sort();

describe.each([
  { kind: "interface", catalogs: uiCatalogs as Readonly<Record<string, Catalog>>, dotted: true },
  { kind: "native-message", catalogs: nativeCatalogs as Readonly<Record<string, Catalog>>, dotted: false },
])("the $kind catalogs", ({ catalogs, dotted }) => {
  const english = catalogs.en as Catalog;
  const keys = Object.keys(english);
  // A dotted key's placeholders are those of its English text; any other
  // key is a Simplified Chinese text and carries its own.
  const source = (key: string) => (dotted && /^[a-z]+\.[A-Za-z.]+$/.test(key) ? (english[key] as string) : key);

  it("exist for exactly the eight languages", () => {
    expect(Object.keys(catalogs).sort()).toEqual([...codes].sort());
  });

  it.each(codes)("%s has every key, in catalog order", (code) => {
    expect(Object.keys(catalogs[code] as Catalog)).toEqual(keys);
  });

  it.each(codes)("%s uses each key's placeholders and no empty text", (code) => {
    const catalog = catalogs[code] as Catalog;
    const wrong = keys.filter((key) => {
      const text = catalog[key] as string;
      return text.trim() === "" || sorted(placeholderNames(text)).join() !== sorted(placeholderNames(source(key))).join();
    });
    expect(wrong).toEqual([]);
  });

  it.each(codes)("%s leaves nothing in another language", (code) => {
    const catalog = catalogs[code] as Catalog;
    const allowed = sameAsEnglish[code] ?? [];
    const wrong = keys.flatMap((key) => {
      const text = catalog[key] as string;
      const problem = foreignScript(code, text);
      if (problem !== "") return [`${key}: ${problem}`];
      const copied = code !== "en" && text === english[key] && latinWords(text).length > 0 && !allowed.includes(text);
      return copied ? [`${key}: left in English`] : [];
    });
    expect(wrong).toEqual([]);
  });
});

describe("the catalogs' own texts", () => {
  it("carry the placeholder names the interface uses", () => {
    const names = new Set(Object.values(uiCatalogs.en).flatMap(placeholderNames));
    expect([...names].sort()).toEqual(
      [
        ...["count", "shown", "size", "name", "path", "detail", "rule", "completed", "version", "position", "device", "downloaded", "total"],
        // The figures of a copy that does not fit its drive.
        ...["needed", "kept", "available"],
      ].sort(),
    );
  });

  // Texts that would name what this build lacks (the Windows app, drive
  // letters) were reworded in every language; their keys stay.
  it.each([
    "update.browser",
    "已找到同一个设备，当前盘符为 {path}。请重新选择目标位置后使用，历史记录仍保留。",
    "当前设备未出现在磁盘列表中，请重新连接后选择目标。历史记录仍保留，盘符相同也不会自动套用规则。",
    "浏览器预览 · 选择文件和复制请使用 Windows 应用。",
    "浏览器预览 · 选择文件请使用 Windows 应用",
    "请选择 U 盘本身（例如 E:\\）。文件名为 USB-Velmarine-Test-01-tone.mp3 至 04-tone.mp3，另有一份测试清单。",
    "在 Windows 应用中选择 U 盘后，会自动记住它。",
    "通过卷标识和序列号共同识别，不只看盘符；格式化后会作为新设备。删除记录不会删除 U 盘里的音乐。",
  ])("%s names no Windows app or drive letter", (key) => {
    for (const code of codes) {
      const text = (uiCatalogs[code] as Catalog)[key];
      expect(text, code).toBeDefined();
      expect(text, code).not.toMatch(/Windows|WebView2|E:\\|盘符|盤符|ドライブ文字|drive letter/);
    }
});
});

// The page's own rules write their messages in Simplified Chinese; each one
// must be a key of a catalog, or the person would see it untranslated.
const ruleSources = import.meta.glob<string>("../src/rules/*.ts", { query: "?raw", import: "default", eager: true });

describe("the page rules' messages", () => {
  it.skipIf(Object.keys(ruleSources).length === 0)("are all catalog keys", () => {
    const keys = new Set([...Object.keys(nativeCatalogs.en as Catalog), ...Object.keys(uiCatalogs.en)]);
    const missing = Object.entries(ruleSources).flatMap(([path, source]) =>
      Array.from(source.matchAll(/"((?:[^"\\\n]|\\.)*)"/g), (match) => match[1] as string)
        .filter((text) => han.test(text) && !keys.has(text))
        .map((text) => `${path}: ${text}`),
    );
    expect(missing).toEqual([]);
  });
});
