import { beforeEach, describe, expect, it } from "vitest";
import { fillPlaceholders, getLocale, setLocale, storedLocale, translate, uiCatalogs } from "../src/i18n";

const storage = (value: string | null) => ({ getItem: () => value });

describe("languages", () => {
  beforeEach(() => {
    localStorage.clear();
    setLocale("en");
  });

  it.each([
    { label: "ja starts in Japanese", stored: "ja", expected: "ja" },
    { label: "zh-CN starts in Simplified Chinese", stored: "zh-CN", expected: "zh-CN" },
    { label: "lower-case zh-cn starts in English", stored: "zh-cn", expected: "en" },
    { label: "de starts in English", stored: "de", expected: "en" },
    { label: "an empty text starts in English", stored: "", expected: "en" },
    { label: "nothing stored starts in English", stored: null, expected: "en" },
  ])("a stored $label", ({ stored, expected }) => {
    expect(storedLocale(storage(stored))).toBe(expected);
  });

  it("unreadable storage starts in English", () => {
    const throwing = {
      getItem: () => {
        throw new Error("storage is off");
      },
    };
    expect(storedLocale(throwing)).toBe("en");
    expect(storedLocale(undefined)).toBe("en");
  });

  it("setLocale makes a known code current, sets the document language and stores it", () => {
    setLocale("ja");
    expect(getLocale()).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect(localStorage.getItem("usb-velmarine-locale")).toBe("ja");
  });

  it("setLocale with a code not in the list makes English current and stores en", () => {
    setLocale("ja");
    setLocale("de");
    expect(getLocale()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(localStorage.getItem("usb-velmarine-locale")).toBe("en");
  });
});

describe("translate", () => {
  beforeEach(() => setLocale("en"));

  it("leaves a placeholder without an argument visible", () => {
    expect(translate("update.current")).toBe("Current version: {version}");
    expect(translate("update.current", { version: "0.7.5" })).toBe("Current version: 0.7.5");
  });

  it("fills a text that is no key with its arguments", () => {
    expect(translate("Version {version} of {name}", { version: "0.7.5" })).toBe("Version 0.7.5 of {name}");
  });

  it("shows a sentence key in the current language", () => {
    setLocale("ja");
    expect(translate("{count} 首 · {size}", { count: 12, size: "40 MB" })).toBe("12 曲 · 40 MB");
  });

  it("shows the one reworded sentence key in its Simplified Chinese display text", () => {
    setLocale("zh-CN");
    expect(translate("目标空间不足，请换一个 U 盘或减少歌曲。")).toBe("目标空间不足，请换一个剩余空间更多的 U 盘。");
    expect(translate("更多")).toBe("更多");
  });

  it("falls back to English where the current catalog lacks a text, with English plural forms", () => {
    setLocale("fr");
    const french = uiCatalogs.fr as Record<string, string>;
    const keys = ["navigation.back", "{count} 首 · {size}"];
    const saved = keys.map((key) => french[key] as string);
    for (const key of keys) delete french[key];
    try {
      expect(translate("navigation.back")).toBe("Back");
      // French would count 0 as one; the English text counts it as other.
      expect(translate("{count} 首 · {size}", { count: 0, size: "0 B" })).toBe("0 tracks · 0 B");
      expect(translate("{count} 首 · {size}", { count: 1, size: "1 B" })).toBe("1 track · 1 B");
    } finally {
      keys.forEach((key, index) => {
        french[key] = saved[index] as string;
      });
    }
  });

  it("inserts argument values unchanged, in one pass", () => {
    expect(translate("maintenance.changeCount", { count: "{count}" })).toBe("{count} filenames will change.");
    expect(fillPlaceholders("{a} and {b}", { a: "{b}", b: 2 })).toBe("{b} and 2");
  });

  it("groups the digits of numbers as the page's language does, whole numbers exactly however large", () => {
    try {
      for (const [code, grouped] of [
        ["en", "100,000"],
        ["fr", "100\u202f000"],
        ["es", "100.000"],
        ["vi", "100.000"],
        ["zh-CN", "100,000"],
      ] as const) {
        setLocale(code);
        expect(fillPlaceholders("{n}", { n: 100_000 }), code).toBe(grouped);
        expect(translate("copy.action", { count: 100_000 }), code).toContain(grouped);
      }
      setLocale("en");
      expect(fillPlaceholders("{n}", { n: 1e21 })).toBe("1,000,000,000,000,000,000,000");
      expect(fillPlaceholders("{n}", { n: 12.5 })).toBe("12.5");
      setLocale("fr");
      expect(fillPlaceholders("{n}", { n: 999 })).toBe("999");
    } finally {
      setLocale("en");
    }
  });

  it("looks up keys and arguments by own property only", () => {
    expect(translate("constructor")).toBe("constructor");
    expect(translate("__proto__")).toBe("__proto__");
    expect(translate("toString")).toBe("toString");
    expect(fillPlaceholders("{constructor} {toString}", {})).toBe("{constructor} {toString}");
  });
});
