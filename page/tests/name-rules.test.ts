// @vitest-environment node
// Page-only name cases; the cases native code answers alike are in
// testdata/shared_rules.json (shared-rules.test.ts).
import { describe, expect, it } from "vitest";
import { checkFolderName, cleanPath, previewOutputName, shownRelativePath } from "../src/rules/names";

describe("cleanPath", () => {
  it.each([
    ["verbatim UNC", "\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"],
    ["verbatim UNC in lower case", "\\\\?\\unc\\server\\share", "\\\\server\\share"],
    ["verbatim drive path", "\\\\?\\C:\\Music", "C:\\Music"],
    ["several inside a message", "无法读取 \\\\?\\C:\\a：拒绝访问；\\\\?\\UNC\\s\\b", "无法读取 C:\\a：拒绝访问；\\\\s\\b"],
    ["no verbatim prefix", "C:\\Music\\a.mp3", "C:\\Music\\a.mp3"],
    ["a POSIX path", "/media/you/USB", "/media/you/USB"],
  ])("%s", (_, text, expected) => {
    expect(cleanPath(text)).toBe(expected);
  });
});

describe("shownRelativePath", () => {
  // Stored joined with "\\" everywhere; shown with the separator of the system the track was found on.
  it.each([
    ["found on Linux", "/media/you/USB/Sven Ito/Ultra Wander/01 Amber.mp3", "Sven Ito/Ultra Wander/01 Amber.mp3"],
    ["found on Windows", "\\\\?\\E:\\Sven Ito\\Ultra Wander\\01 Amber.mp3", "Sven Ito\\Ultra Wander\\01 Amber.mp3"],
  ])("%s", (_, path, shown) => {
    expect(shownRelativePath({ path, relativePath: "Sven Ito\\Ultra Wander\\01 Amber.mp3" })).toBe(shown);
  });
});

describe("checkFolderName", () => {
  it("only rule 1 ignores surrounding white space: a name of other white space is empty", () => {
    expect(checkFolderName("\u00a0\u3000")).toBe("请为新文件夹命名。");
    expect(checkFolderName(" \u00a0Music")).toBe("");
  });

  it("reports the first broken rule in order", () => {
    expect(checkFolderName("a/b.")).toBe("文件夹名称不能以空格或句点结尾。");
    expect(checkFolderName("con:1")).toBe("名称不能包含路径、斜杠或 Windows 不支持的字符。");
    expect(checkFolderName(`nul.${"x".repeat(100)}`)).toBe("此名称由 Windows 保留，请换一个名称。");
  });
});

describe("previewOutputName", () => {
  it("numbers by the 0-based index", () => {
    expect(previewOutputName({ fileName: "000003_JVX_a.mp3" }, 41, true)).toBe("000042_JVX_a.mp3");
  });
});
