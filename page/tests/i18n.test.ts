import { beforeEach, describe, expect, it } from "vitest";
import { fillPlaceholders, getLocale, setLocale, storedLocale, translate, uiCatalogs, supportedLanguages } from "../src/i18n";

describe("languages", () => {
  beforeEach(() => {
    localStorage.clear();
    setLocale("en");
  });

  it("setLocale keeps a known code and stores it", () => {
    setLocale("ja");
    expect(getLocale()).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect(localStorage.getItem("usb-velmarine-locale")).toBe("ja");
  });

  it("setLocale with an unknown code makes English current and stores en", () => {
    setLocale("de");
    expect(getLocale()).toBe("en");
    expect(localStorage.getItem("usb-velmarine-locale")).toBe("en");
  });

  it("storedLocale matches codes exactly", () => {
    const storage = (value: string | null) => ({ getItem: () => value });
    expect(storedLocale(storage("zh-CN"))).toBe("zh-CN");
    expect(storedLocale(storage("zh-cn"))).toBe("en");
    expect(storedLocale(undefined)).toBe("en");
  });

  it("every catalog carries every key", () => {
    const keys = Object.keys(uiCatalogs.en).sort();
    for (const { code } of supportedLanguages) expect(Object.keys(uiCatalogs[code]).sort()).toEqual(keys);
  });
});

describe("translate", () => {
  beforeEach(() => setLocale("en"));

  it("falls back to the key with its placeholders filled", () => {
    expect(translate("Version {version} of {name}", { version: "0.7.5" })).toBe("Version 0.7.5 of {name}");
  });

  it("looks up the current language", () => {
    setLocale("ja");
    expect(translate("音乐排序")).toBe(uiCatalogs.ja["音乐排序"]);
  });

  it("inserts argument values unchanged, in one pass", () => {
    expect(fillPlaceholders("{a} and {b}", { a: "{b}", b: 2 })).toBe("{b} and 2");
  });
});
