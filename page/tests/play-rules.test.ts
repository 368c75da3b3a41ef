// @vitest-environment node
import { describe, expect, it } from "vitest";
import { PlayRule, isPlayRuleKey, parseHeardOrder } from "../src/rules/play-rules";

const refused = { valid: false, error: "请依次输入听到的 4 个编号，每个编号（1–4）恰好出现一次。" };

describe("parseHeardOrder", () => {
  it.each([
    ["plain digits", "3142"],
    ["spaces", "3 1 4 2"],
    ["commas", "3,1,4,2"],
    ["ideographic commas", "3、1、4、2"],
    ["arrows", "3→1→4→2"],
    ["hyphens", "3-1-4-2"],
    ["greater-than signs", "3 > 1 > 4 > 2"],
    ["full-width commas and semicolons", "3，1；4;2"],
    ["mixed and repeated separators", "3,,1 ；4→2"],
    ["surrounding and ideographic spaces", "\t3\u30001 4 2\n"],
  ])("accepts %s", (_, text) => {
    expect(parseHeardOrder(text)).toEqual({ valid: true, sequence: "3142", rule: "creation" });
  });

  it.each([
    ["4 3 2 1", "4321", "track"],
    ["2413", "2413", "title"],
    ["1234", "1234", "filename"],
    ["1243", "1243", null],
    ["2 1 3 4", "2134", null],
  ])("%s gives its rule", (text, sequence, rule) => {
    expect(parseHeardOrder(text)).toEqual({ valid: true, sequence, rule });
  });

  it.each([
    ["empty", ""],
    ["three digits", "123"],
    ["five digits", "12345"],
    ["a digit twice", "1123"],
    ["a digit outside 1 to 4", "1205"],
    ["letters", "abcd"],
    ["full-width digits", "３１４２"],
    ["other separators", "3.1.4.2"],
  ])("refuses %s", (_, text) => {
    expect(parseHeardOrder(text)).toEqual(refused);
  });

  it("of all four-digit texts of 1 to 4, the 24 orders are valid and 4 of them name a rule", () => {
    const orders = ["1", "2", "3", "4"].flatMap((a, _, all) =>
      all.flatMap((b) => all.flatMap((c) => all.map((d) => a + b + c + d))),
    );
    const valid = orders.map(parseHeardOrder).filter((result) => result.valid);
    expect(valid).toHaveLength(24);
    expect(valid.filter((result) => result.valid && result.rule !== null)).toHaveLength(4);
  });
});

describe("PlayRule", () => {
  it("is read-only and looked up by own key only", () => {
    expect(Object.isFrozen(PlayRule) && Object.isFrozen(PlayRule.title)).toBe(true);
    expect(PlayRule.title.label).toBe("歌曲标题");
    expect(isPlayRuleKey("track")).toBe(true);
    expect(["constructor", "__proto__", "toString", "Track", 1].some(isPlayRuleKey)).toBe(false);
  });
});
