// @vitest-environment node
// The cases the copy core's own tests read too (testdata/shared_rules.json):
// the page's mirrors of the native name rules and the play-rule sequences
// must answer them exactly as native code does.
import { describe, expect, it } from "vitest";
import vectors from "../../testdata/shared_rules.json";
import {
  checkFolderName,
  isReservedDeviceName,
  numberedName,
  previewOutputName,
  stripNumberPrefixes,
} from "../src/rules/names";
import { PlayRule, parseHeardOrder } from "../src/rules/play-rules";

type Name = string | (string | [string, number])[];

/** A vector name: a text, or parts joined, [text, times] repeating text. */
function expand(name: Name): string {
  if (typeof name === "string") return name;
  return name.map((part) => (typeof part === "string" ? part : part[0].repeat(part[1]))).join("");
}

const cases = <T extends { label: string }>(list: T[]) => list.map((c) => [c.label, c] as const);

describe("shared name vectors", () => {
  it.each(cases(vectors.stripNumberPrefixes))("stripNumberPrefixes %s", (_, c) => {
    expect(stripNumberPrefixes(c.name)).toBe(c.expected);
  });

  it.each(cases(vectors.numberedName))("numberedName %s", (_, c) => {
    expect(numberedName(c.name, c.index)).toBe(c.expected);
  });

  it.each(cases(vectors.outputName as { label: string; name: Name; position: number | null; expected: Name }[]))(
    "previewOutputName %s",
    (_, c) => {
      const name = previewOutputName({ fileName: expand(c.name) }, (c.position ?? 1) - 1, c.position !== null);
      expect(name).toBe(expand(c.expected));
      expect(name.length).toBeLessThanOrEqual(220);
    },
  );

  it.each(cases(vectors.reservedName))("isReservedDeviceName %s", (_, c) => {
    expect(isReservedDeviceName(c.name)).toBe(c.reserved);
  });

  it.each(cases(vectors.folderName as { label: string; name: Name; message: string }[]))(
    "checkFolderName %s",
    (_, c) => {
      expect(checkFolderName(expand(c.name))).toBe(c.message);
    },
  );
});

describe("shared play-rule vectors", () => {
  it("lists the four rules in table order with the sequences the test manifest writes", () => {
    expect(Object.keys(PlayRule)).toEqual(vectors.playRules.map((c) => c.rule));
    for (const c of vectors.playRules) {
      expect(PlayRule[c.rule as keyof typeof PlayRule].sequence).toBe(c.sequence);
      expect(parseHeardOrder(c.sequence)).toEqual({ valid: true, sequence: c.sequence, rule: c.rule });
    }
  });
});
