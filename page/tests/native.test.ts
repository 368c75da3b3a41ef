// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import {
  isAmbiguousMatch,
  maintenanceErrorKey,
  matchPattern,
  messagePatterns,
  nativeCatalogs,
  setLocale,
  translateBackendMessage,
  uiCatalogs,
  type MessagePattern,
} from "../src/i18n";

const cancelled = "操作已取消。";
const systemError = "Permission denied (os error 13)";
// The scan's notice for a file whose tags cannot be read, and the tag
// reader's reason when no reader knows the file's content.
const unreadableTags = "无法读取音频标签/时长（文件仍在列表中）：";
const unknownFormat = "无法识别音频格式，或文件已损坏。";
const patternOf = (key: string) => messagePatterns.find((pattern) => pattern.key === key) as MessagePattern;

describe("messagePatterns", () => {
  it("holds every templated key once, most specific first, ties in catalog order", () => {
    const templated = Object.keys(nativeCatalogs.en as object).filter((key) => key.includes("{"));
    expect(messagePatterns.map((pattern) => pattern.key).sort()).toEqual([...templated].sort());
    for (const [index, pattern] of messagePatterns.entries()) {
      const next = messagePatterns[index + 1];
      if (next === undefined) break;
      expect(pattern.specificity).toBeGreaterThanOrEqual(next.specificity);
      if (pattern.specificity === next.specificity) {
        expect(templated.indexOf(pattern.key)).toBeLessThan(templated.indexOf(next.key));
      }
    }
  });

  it("splits a key into its names and the literals around them", () => {
    expect(patternOf("{detail}；未完成目录：{path}")).toEqual({
      key: "{detail}；未完成目录：{path}",
      names: ["detail", "path"],
      literals: ["", "；未完成目录：", ""],
      specificity: 7,
    });
  });
});

describe("matchPattern", () => {
  it.each([
    {
      label: "the parts between the literals",
      key: "读取 {path} 失败：{detail}",
      text: "读取 /media/a.mp3 失败：Input/output error (os error 5)",
      parts: ["/media/a.mp3", "Input/output error (os error 5)"],
    },
    {
      label: "the shortest first part when an inner literal repeats",
      key: "{detail}；未完成目录：{path}",
      text: "A；未完成目录：B；未完成目录：C",
      parts: ["A", "B；未完成目录：C"],
    },
    {
      label: "a last part that ends where the closing literal begins",
      key: "目标已存在，不会覆盖：{path}。请换一个新文件夹名称。",
      text: "目标已存在，不会覆盖：/a。请换一个新文件夹名称。/b。请换一个新文件夹名称。",
      parts: ["/a。请换一个新文件夹名称。/b"],
    },
    { label: "empty parts", key: "{detail}未完成目录已保留：{path}", text: "未完成目录已保留：", parts: ["", ""] },
    {
      label: "line breaks inside a part",
      key: "无法扫描所选文件夹：{detail}",
      text: "无法扫描所选文件夹：line one\nline two",
      parts: ["line one\nline two"],
    },
  ])("captures $label", ({ key, text, parts }) => {
    expect(matchPattern(patternOf(key), text)).toEqual(parts);
  });

  it.each([
    { label: "a missing lead", key: "无法扫描所选文件夹：{detail}", text: "无法扫描：x" },
    { label: "a missing ending", key: "请选择文件夹：{path}", text: "选择文件夹：/a" },
    { label: "an inner literal overlapping the ending", key: "目标已存在，不会覆盖：{path}。请换一个新文件夹名称。", text: "目标已存在，不会覆盖：请换一个新文件夹名称。" },
    { label: "text after the closing literal", key: "SHA-256 校验失败：{path}。来源文件未修改。", text: "SHA-256 校验失败：/a。来源文件未修改。!" },
  ])("refuses $label", ({ key, text }) => {
    expect(matchPattern(patternOf(key), text)).toBeNull();
  });
});

describe("isAmbiguousMatch", () => {
  it.each([
    {
      label: "a name whose following literal occurs again",
      key: "无法读取音频标签/时长（文件仍在列表中）：{name}；{detail}",
      text: "无法读取音频标签/时长（文件仍在列表中）：a.mp3；bad frame；at 12",
      ambiguous: true,
    },
    {
      label: "a path whose following literal occurs again",
      key: "读取 {path} 失败：{detail}",
      text: "读取 /a 失败：b 失败：c",
      ambiguous: true,
    },
    {
      label: "a detail whose following literal occurs again (never tested)",
      key: "{detail}；未完成目录：{path}",
      text: "A；未完成目录：B；未完成目录：C",
      ambiguous: false,
    },
    {
      label: "a path at the end (empty following literal)",
      key: "请选择文件夹：{path}",
      text: "请选择文件夹：/a：/b",
      ambiguous: false,
    },
    { label: "a single occurrence", key: "读取 {path} 失败：{detail}", text: `读取 /a 失败：${systemError}`, ambiguous: false },
  ])("$label", ({ key, text, ambiguous }) => {
    const pattern = patternOf(key);
    const parts = matchPattern(pattern, text) as string[];
    expect(parts).not.toBeNull();
    expect(isAmbiguousMatch(pattern, text, parts)).toBe(ambiguous);
  });
});

describe("translateBackendMessage", () => {
  beforeEach(() => setLocale("en"));

  it.each([
    { label: "an exact key", text: cancelled, expected: "The operation was cancelled." },
    {
      label: "a frame whose detail is itself a key",
      text: `无法将清单写入磁盘：${cancelled}`,
      expected: "Could not write the manifest to disk: The operation was cancelled.",
    },
    {
      label: "a detail that is a system text, kept as it is",
      text: `无法扫描所选文件夹：${systemError}`,
      expected: `Could not scan the selected folder: ${systemError}`,
    },
    {
      label: "a tie of specificity 7, decided by catalog order; its detail by the other pattern",
      text: `写入 /a 失败：${systemError}；未完成目录：/out`,
      expected: `Could not write /a: ${systemError}; what was written so far is in: /out`,
    },
    {
      label: "the more specific of two frames that both match",
      text: `${cancelled}未完成目录已保留（不会自动删除文件）：/out；状态清单也未能保存：${systemError}`,
      expected: `The operation was cancelled. What was written so far has been kept; files are not deleted automatically: /out. The status manifest could not be saved either: ${systemError}`,
    },
    {
      label: "a cause joined by its semicolon, over the frame that would take the semicolon into the detail",
      text: `写入 /a 失败：${systemError}；未完成目录已保留（不会自动删除文件）：/out`,
      expected: `Could not write /a: ${systemError}. What was written so far has been kept; files are not deleted automatically: /out`,
    },
    {
      label: "an extra part, translated like a detail",
      text: `${cancelled}部分诊断文件已保留在 /media/USB，已有文件未被覆盖或删除。状态清单也未能保存：${systemError}`,
      expected: `The operation was cancelled. Partial test files have been kept in /media/USB. Existing files were not overwritten or deleted. The status manifest could not be saved either: ${systemError}`,
    },
    {
      label: "an ambiguous capture, shown untranslated",
      text: "无法读取音频标签/时长（文件仍在列表中）：a.mp3；bad frame；at 12",
      expected: "无法读取音频标签/时长（文件仍在列表中）：a.mp3；bad frame；at 12",
    },
    {
      label: "a scan notice whose reason is the tag reader's own",
      text: `${unreadableTags}Fake.MP3；${unknownFormat}`,
      expected: "Could not read tags or duration; the file remains in the list: Fake.MP3; The audio format is not recognized, or the file is damaged.",
    },
    {
      label: "a path quoted by its two ends, with an escaped control character, kept as it is",
      text: "无法访问 /media/USB/\\u001b[31mred/aaaa…zzzz：No such file or directory (os error 2)",
      expected: "Could not access /media/USB/\\u001b[31mred/aaaa…zzzz: No such file or directory (os error 2)",
    },
    {
      label: "a full drive inside a write failure, its system text kept",
      text: "写入 01.mp3 失败：磁盘已满：Operation not permitted (os error 1)；未完成目录已保留（不会自动删除文件）：/media/USB/Out",
      expected:
        "Could not write 01.mp3: The drive is full: Operation not permitted (os error 1). What was written so far has been kept; files are not deleted automatically: /media/USB/Out",
    },
    { label: "a text nothing recognises", text: "invalid args `path` for command `scan_library`", expected: "invalid args `path` for command `scan_library`" },
    { label: "an empty text", text: "", expected: "" },
    { label: "a text that names an inherited property", text: "constructor", expected: "constructor" },
    { label: "__proto__", text: "__proto__", expected: "__proto__" },
    {
      label: "a page-rule message with a count",
      text: "请输入 1–{count} 之间的整数序号。".replace("{count}", "42"),
      expected: "Enter a whole-number position from 1 to 42.",
    },
  ])("translates $label", ({ text, expected }) => {
    expect(translateBackendMessage(text)).toBe(expected);
  });

  it("translates the tag reader's reason inside the scan notice in another language too", () => {
    expect(translateBackendMessage(`${unreadableTags}Fake.MP3；${unknownFormat}`, "ja")).toBe(
      "音声のタグや長さを読み取れませんでした（ファイルは一覧に残っています）：Fake.MP3；音声の形式を認識できないか、ファイルが破損しています。",
    );
  });

  it("returns a zh-CN text unchanged but for its figures", () => {
    expect(translateBackendMessage(cancelled, "zh-CN")).toBe(cancelled);
    expect(translateBackendMessage(`无法将清单写入磁盘：${cancelled}`, "zh-CN")).toBe(`无法将清单写入磁盘：${cancelled}`);
    expect(translateBackendMessage("请输入 1–100000 之间的整数序号。", "zh-CN")).toBe("请输入 1–100,000 之间的整数序号。");
  });

  // The native check of free space names bytes; the page shows sizes, as the drive list does.
  it.each([
    { code: "en", expected: "Not enough space: at least 160.6 MB are needed, including a reserve; 67.9 MB are available." },
    { code: "fr", expected: "Espace insuffisant\u00a0: il faut au moins 160,6 MB, réserve comprise\u00a0; 67,9 MB sont disponibles." },
    { code: "zh-CN", expected: "目标可用空间不足：需要至少 160.6 MB（含保留空间），当前可用 67.9 MB。" },
  ])("shows the byte counts of the space check as sizes in $code", ({ code, expected }) => {
    const text = "目标可用空间不足：需要至少 168366376 字节（含保留空间），当前 71221248 字节。";
    expect(translateBackendMessage(text, code)).toBe(expected);
  });

  it("groups a captured count and picks its plural form from the count itself", () => {
    expect(translateBackendMessage("请输入 1–100000 之间的整数序号。", "en")).toBe("Enter a whole-number position from 1 to 100,000.");
    expect(translateBackendMessage("请输入 1–100000 之间的整数序号。", "fr")).toContain("100\u202f000");
    const adjusted = "{count} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。";
    expect(translateBackendMessage(adjusted.replace("{count}", "1"), "en")).toMatch(/^1 output filename was numbered/);
    expect(translateBackendMessage(adjusted.replace("{count}", "12000"), "en")).toMatch(/^12,000 output filenames were numbered/);
  });

  it("uses the current language by default and English for a language without a catalog", () => {
    setLocale("fr");
    expect(translateBackendMessage(cancelled)).toBe("L’opération a été annulée.");
    expect(translateBackendMessage(cancelled, "de")).toBe("The operation was cancelled.");
    expect(translateBackendMessage(cancelled, "constructor")).toBe("The operation was cancelled.");
  });

  it("translates nested details down to depth 8 and leaves the rest", () => {
    const lead = "无法将清单写入磁盘：";
    const nested = (levels: number) => lead.repeat(levels) + cancelled;
    const english = "Could not write the manifest to disk: ";
    expect(translateBackendMessage(nested(7))).toBe(english.repeat(7) + "The operation was cancelled.");
    expect(translateBackendMessage(nested(8))).toBe(english.repeat(8) + cancelled);
    expect(translateBackendMessage(nested(12))).toBe(english.repeat(8) + lead.repeat(4) + cancelled);
    expect(translateBackendMessage(nested(3), "en", 7)).toBe(english + nested(2));
  });

  it("leaves a text over 32,768 code units alone even when it matches", () => {
    const lead = "无法扫描所选文件夹：";
    const fits = lead + "x".repeat(32_768 - lead.length);
    expect(translateBackendMessage(fits)).toBe("Could not scan the selected folder: " + "x".repeat(32_768 - lead.length));
    expect(translateBackendMessage(fits + "x")).toBe(fits + "x");
  });
});

describe("maintenanceErrorKey", () => {
  it.each([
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
    ["volumeUnidentified", "maintenance.errorVolumeId"],
    ["unsupportedName", "maintenance.errorName"],
    ["driveFull", "maintenance.errorFull"],
    ["io", "maintenance.errorFailed"],
    ["task_failed", "maintenance.errorFailed"],
    ["somethingNew", "maintenance.errorFailed"],
    ["constructor", "maintenance.errorFailed"],
  ])("maps the code %s to %s", (code, key) => {
    expect(maintenanceErrorKey(`maintenance:${code}`)).toEqual({ key, detail: "" });
    expect(key in uiCatalogs.en).toBe(true);
  });

  it.each([
    { label: "a detail after a colon and a space", error: "maintenance:stale_plan: token", key: "maintenance.errorStale", detail: "token" },
    {
      label: "an I/O detail",
      error: `maintenance:io: ${systemError}`,
      key: "maintenance.errorFailed",
      detail: systemError,
    },
    { label: "any white space after the colon", error: "maintenance:changed:\n\t /a\nb", key: "maintenance.errorChanged", detail: "/a\nb" },
    { label: "a colon and nothing more", error: "maintenance:changed:", key: "maintenance.errorChanged", detail: "" },
    {
      label: "a joined text, by its first code",
      error: `maintenance:collision; maintenance:io: ${systemError}`,
      key: "maintenance.errorCollision",
      detail: `maintenance:io: ${systemError}`,
    },
    { label: "an error object's message", error: new Error("maintenance:changed"), key: "maintenance.errorChanged", detail: "" },
    // What an unreadable volume keeps chooses the text; the word itself is not shown.
    { label: "a serial that cannot be read", error: "maintenance:volumeUnidentified: serial", key: "maintenance.errorVolume", detail: "" },
    { label: "a UUID that cannot be read", error: "maintenance:volumeUnidentified: uuid", key: "maintenance.errorVolumeId", detail: "" },
    {
      label: "an unknown word of an unreadable volume, shown as a detail",
      error: "maintenance:volumeUnidentified: other",
      key: "maintenance.errorVolume",
      detail: "other",
    },
  ])("reads $label", ({ error, key, detail }) => {
    expect(maintenanceErrorKey(error)).toEqual({ key, detail });
  });

  it.each([
    { label: "a capital M", error: "Maintenance:changed" },
    { label: "a word after the code without a colon", error: "maintenance:changed word" },
    { label: "a native sentence", error: cancelled },
    { label: "no code", error: "maintenance:" },
    { label: "a code with a digit", error: "maintenance:io2" },
    { label: "a value that is no text", error: 42 },
    { label: "nothing", error: undefined },
  ])("gives none for $label", ({ error }) => {
    expect(maintenanceErrorKey(error)).toBeNull();
  });
});
