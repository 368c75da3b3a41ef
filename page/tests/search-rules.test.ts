// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../src/rules/records";
import { lowerCasing, SearchKeys, SearchRun } from "../src/rules/search";
import { libraryTrack as track } from "./library-track";

/** The filter as the library defines it: any field, lower-cased by the language's rules, contains the lower-cased query. */
function reference(tracks: readonly LibraryTrack[], query: string, locale: string): number[] {
  const lower = (text: string) => text.toLocaleLowerCase(locale);
  const needle = lower(query.trim());
  return tracks.flatMap((item, index) =>
    needle === "" ||
    [item.fileName, item.title, item.artist, item.album, item.relativePath].some((text) => typeof text === "string" && lower(text).includes(needle))
      ? [index]
      : [],
  );
}

const indices = (run: SearchRun) => run.rows.map((row) => row.index);
const all = (run: SearchRun) => {
  run.step(() => false);
  return run;
};

// Fields whose lower-casing depends on what stands around a letter or on
// the language: a final sigma at the end of a field, the Turkish dotted and
// dotless i, a Lithuanian i before an accent, an i with a combining dot.
const tricky: readonly LibraryTrack[] = [
  track("sigma", { fileName: "ΟΔΟΣ.mp3", title: "ΟΔΟΣ", artist: "ΣΑΣ" }),
  track("dotted", { fileName: "İstanbul.mp3", title: "KIRMIZI", album: "Iİıi" }),
  track("lithuanian", { fileName: "Ì.mp3", title: "J̀ ĮÌ" }),
  track("dot", { fileName: "i̇x.mp3", title: "I\u0307" }),
  track("plain", { fileName: "Morning Light.mp3", title: null, artist: "Paper Coast", relativePath: "Album/Morning Light.mp3" }),
  track("line", { fileName: "two\nlines.mp3" }),
];

describe("search keys", () => {
  it.each(["en", "tr", "az", "lt", "zh-CN", "ja", "th", "fr"])(
    "in %s match the tracks that the field-by-field definition matches",
    (locale) => {
      const keys = new SearchKeys(locale);
      const queries = [
        "", " ", "ο", "ος", "οσ", "σ\nσ", "ς", "i", "ı", "i̇", "İ", "KIRMIZI", "kırmızı", "ist", "j̇", "ì", "light", " LIGHT ",
        "album/m", "coast", "mp3\nkirmizi", "mp3\nο", "two\nl", "\n", "ΟΔΟΣ.MP3",
      ];
      for (const query of queries) {
        expect(indices(all(new SearchRun(tricky, keys.needle(query), keys))), JSON.stringify(query)).toEqual(reference(tricky, query, locale));
      }
    },
  );

  it("lower-case by the language's own rules only where the language has them", () => {
    expect(lowerCasing("tr")("KIRMIZI İ")).toBe("kırmızı i");
    expect(lowerCasing("en")("KIRMIZI İ")).toBe("KIRMIZI İ".toLowerCase());
    expect(lowerCasing("zh-TW")("ΟΔΟΣ")).toBe("οδος");
  });
});

describe("search runs", () => {
  const words = ["Morning", "Light", "Open", "河流", "Sunday", "夜曲", "Golden", "Σ"];
  const tracks = Array.from({ length: 2_000 }, (_, i) =>
    track(`t${i}`, {
      fileName: `${words[i % 8]} ${words[(i * 3) % 8]} ${i}.mp3`,
      title: i % 5 === 0 ? null : `${words[(i * 5) % 8]} ${i % 37}`,
      artist: words[i % 3],
      relativePath: `Folder ${i % 11}/${words[i % 8]} ${words[(i * 3) % 8]} ${i}.mp3`,
    }),
  );
  const keys = new SearchKeys("en");

  it("give the same rows in slices as at once, and from a shorter query's rows as from the whole list", () => {
    for (const [shorter, longer] of [["", "o"], ["o", "or"], ["or", "morning 1"], ["1", "11"], ["ΣΣ", "Σ Σ"], ["河", "河流"]] as const) {
      const base = all(new SearchRun(tracks, keys.needle(shorter), keys));
      const whole = all(new SearchRun(tracks, keys.needle(longer), keys));
      expect(indices(whole)).toEqual(reference(tracks, longer, "en"));
      const narrowed = all(new SearchRun(tracks, keys.needle(longer), keys, base.rows));
      expect(indices(narrowed), `${shorter} → ${longer}`).toEqual(indices(whole));
      // Every look at the clock finds the time up: one block of tracks at a time.
      const sliced = new SearchRun(tracks, keys.needle(longer), keys);
      let slices = 1;
      while (!sliced.step(() => true)) slices += 1;
      expect(slices).toBeGreaterThan(1);
      expect(indices(sliced)).toEqual(indices(whole));
    }
  });

  it("count positions in the whole list and keep its order", () => {
    const run = all(new SearchRun(tracks, keys.needle("LIGHT 河"), keys));
    expect(run.rows.length).toBeGreaterThan(10);
    run.rows.forEach((row, k) => {
      expect(tracks[row.index]).toBe(row.track);
      if (k > 0) expect(row.index).toBeGreaterThan(run.rows[k - 1]!.index);
    });
  });

  it("make every key once, also when the idle work made some of them first", () => {
    const counted = new SearchKeys("en");
    let lowered = 0;
    const lower = counted.lower;
    Object.defineProperty(counted, "lower", { value: (text: string) => ((lowered += 1), lower(text)) });
    expect(counted.prepare(tracks, 0, () => lowered >= 700)).toBeLessThan(tracks.length);
    all(new SearchRun(tracks, counted.needle("a"), counted));
    all(new SearchRun(tracks, counted.needle("b"), counted));
    expect(lowered).toBe(tracks.length + 2);
  });
});
