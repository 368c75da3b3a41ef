// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../src/rules/records";
import { CollationKeys, type Sorted } from "../src/rules/ranked-order";
import { moveTrack, sortTracks, trackCollator, TrackOrders } from "../src/rules/tracks";
import { libraryTrack } from "./library-track";

// The orders as the rules state them, one comparison at a time: what every
// faster road must give.
type Comparison = (a: LibraryTrack, b: LibraryTrack) => number;
const inTurn =
  (...comparisons: Comparison[]): Comparison =>
  (a, b) => {
    for (const compare of comparisons) {
      const result = compare(a, b);
      if (result !== 0) return result;
    }
    return 0;
  };
const text =
  (of: (track: LibraryTrack) => string): Comparison =>
  (a, b) =>
    trackCollator.compare(of(a), of(b));
const number =
  (of: (track: LibraryTrack) => number): Comparison =>
  (a, b) =>
    of(a) - of(b);
const fileName = text((track) => track.fileName);
const relativePath = text((track) => track.relativePath);
const plain: Record<string, Comparison> = {
  filename: inTurn(fileName, relativePath),
  title: inTurn(text((track) => (typeof track.title === "string" && track.title !== "" ? track.title : track.fileName)), relativePath),
  track: inTurn(
    number((track) => track.discNumber ?? 1),
    number((track) => track.trackNumber ?? Number.MAX_SAFE_INTEGER),
    fileName,
    relativePath,
  ),
};
const plainSort = (tracks: readonly LibraryTrack[], key: string) => [...tracks].sort(plain[key]);
const ids = (tracks: readonly LibraryTrack[]) => tracks.map((track) => track.id);

/** A small seeded generator, so that a failure can be repeated. */
function generator(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let value = state;
    value = Math.imul(value ^ (value >>> 15), value | 1);
    value ^= value + Math.imul(value ^ (value >>> 7), value | 61);
    return ((value ^ (value >>> 14)) >>> 0) / 2 ** 32;
  };
  const pick = <T>(items: readonly T[]): T => items[Math.floor(next() * items.length)] as T;
  return { next, pick };
}

// Pieces of names: words in several cases, numbers with and without leading
// zeros (up to as many digits as the collator reads as one number), ASCII,
// CJK and typographic punctuation, Chinese characters, and characters that
// expand, combine, sort among the digits or come from other scripts (but
// no decimal digits of other scripts, which the collator orders
// inconsistently; see the last test).
const pieces = [
  "track", "Track", "TRACK", "tRaCk", "a", "A", "b", "Z", "zz", "Morning", "morning", "Light", "ab", "abc", "ABC", "x",
  "0", "00", "01", "1", "001", "2", "02", "9", "10", "010", "99", "100", "1200", "1234", "007", "12345678901234567890",
  "9".repeat(200), "0".repeat(250) + "5",
  " ", "  ", "-", "_", ".", ",", "(", ")", "[", "]", "~", "'", "!", "&", "#", "+", "@", "$", "^", "`", "{", "|",
  "·", "–", "—", "‘", "’", "“", "”", "\u3000", "、", "。", "《", "》", "【", "】", "「", "」", "（", "）", "，", "！", "：", "～",
  "河", "流", "夜", "曲", "晴", "天", "一", "中", "重", "长", "乐", "行", "周", "杰", "伦", "阿", "啊", "爱", "鑫", "龘",
  "é", "É", "e\u0301", "Ä", "ñ", "æ", "Æ", "ß", "œ", "ø", "ı", "ǆ", "ﬁ", "²", "¹", "½", "Ⅻ",
  "あ", "カ", "々", "〆", "한", "щ", "Ω", "א", "ก", "🎵", "😀", "\u0001", "\t", "\u200b", "㐀", "𠀀", "\ufffd",
  "Ａ", "ａ", "Ｚ", "ｚ", "＃", "＿",
];
// Pairs the collator reads as one (重庆 as chóngqìng, not zhòng...; "l·"
// as a Catalan letter), with their parts and neighbours: keys cannot see
// them, so orders with them must come from the collator.
const contractions = ["重庆", "沈阳", "藏文", "重", "庆", "沈", "阳", "藏", "文", "虫", "崇", "审", "仓", "葬", "l·", "L·", "·", "l", "L"];

// The collator cuts longer runs into several numbers.
const longRun = /\p{Nd}{255}/u;

function name(random: ReturnType<typeof generator>, from: readonly string[] = pieces): string {
  for (;;) {
    const parts: string[] = [];
    const count = 1 + Math.floor(random.next() * 6);
    for (let part = 0; part < count; part += 1) parts.push(random.pick(from));
    const text = parts.join(random.next() < 0.3 ? " " : "");
    if (!longRun.test(text)) return text;
  }
}

/** A varied library: near-equal names, equal names in other folders, equal tracks, missing tags. */
function library(count: number, seed: number, { keyedOnly = false, from = pieces } = {}): LibraryTrack[] {
  const random = generator(seed);
  const tracks: LibraryTrack[] = [];
  const simple = (text: string) => (keyedOnly ? text.replace(/[^\x20-\x7e\u4e00-\u9fff]/g, "x") : text);
  for (let index = 0; index < count; index += 1) {
    const earlier = tracks.length > 0 && random.next() < 0.15 ? random.pick(tracks) : undefined;
    const fileName = simple(earlier !== undefined && random.next() < 0.6 ? earlier.fileName : `${name(random, from)}.mp3`);
    const folder = simple(random.pick(["", "A/", "a/", "Album 2/", "album 02/", "Album 10/", "河流/", "Ä/", "B/c/"]));
    const title = random.pick([null, "", simple(name(random, from)), simple(name(random, from)), earlier?.title ?? null]);
    tracks.push(
      libraryTrack(`t${index}`, {
        fileName,
        relativePath: `${folder}${fileName}`,
        title,
        trackNumber: random.pick([null, 0, 1, 1, 2, 3, 10, 12, 2.5, -1, 99]),
        discNumber: random.pick([null, null, 0, 1, 1, 2]),
      }),
    );
  }
  return tracks;
}

function shuffled<T>(items: readonly T[], seed: number): T[] {
  const random = generator(seed);
  const result = [...items];
  for (let index = result.length - 1; index > 0; index -= 1) {
    const other = Math.floor(random.next() * (index + 1));
    [result[index], result[other]] = [result[other] as T, result[index] as T];
  }
  return result;
}

const keys = ["filename", "title", "track"] as const;

// Each case sorts thousands of tracks many times over: seconds on a busy machine.
describe("sorting a large library", { timeout: 60_000 }, () => {
  it.each([
    ["any characters", library(6_000, 1)],
    ["only characters with keys", library(6_000, 2, { keyedOnly: true })],
    ["pairs the collator reads as one", library(6_000, 8, { from: [...pieces, ...contractions, ...contractions] })],
  ])("gives the order of the plain sort, ties in their given order: %s", (_, tracks) => {
    for (const key of keys) {
      for (const list of [tracks, [...tracks].reverse(), shuffled(tracks, 3)]) {
        expect(ids(sortTracks(list, key))).toEqual(ids(plainSort(list, key)));
      }
    }
  });

  it("by prepared orders, in slices or at once, gives what sortTracks gives for any list of the set", () => {
    const tracks = library(5_000, 4);
    const orders = new TrackOrders(tracks);
    // Every look at the clock ends a slice; a sort in the middle finishes the work.
    expect(orders.prepare(() => true)).toBe(false);
    let list = orders.sort(tracks, "filename");
    expect(ids(list)).toEqual(ids(plainSort(tracks, "filename")));
    expect(orders.prepare(() => true)).toBe(false);
    list = moveTrack(list, list[10]!.id, list[4_000]!.id);
    expect(ids(orders.sort(list, "title"))).toEqual(ids(plainSort(list, "title")));
    while (!orders.prepare(() => true));
    for (const key of keys) {
      for (const other of [shuffled(tracks, 5), orders.sort(shuffled(tracks, 6), "track"), tracks.slice(100, 2_600)]) {
        expect(ids(orders.sort(other, key))).toEqual(ids(plainSort(other, key)));
      }
    }
    const stranger = libraryTrack("stranger", { fileName: "0.mp3" });
    expect(ids(orders.sort([...tracks, stranger], "filename"))).toEqual(ids(plainSort([...tracks, stranger], "filename")));
    expect(ids(orders.sort(list, "manual"))).toEqual(ids(list));
  });

  it.each([
    ["a number that is not a number", { trackNumber: Number.NaN }],
    ["a title that is not a text", { title: 5 as unknown as string }],
    ["a run of more digits than the collator reads as one number", { fileName: `2${"1".repeat(255)}.mp3` }],
    ["digits of other scripts", { fileName: "2١٢ ０１.mp3" }],
  ])("takes values compared inconsistently the way the plain sort does: %s", (_, odd) => {
    const tracks = library(3_000, 7).map((track, index) => (index % 300 === 0 ? { ...track, ...odd } : track));
    for (const key of keys) {
      expect(ids(sortTracks(tracks, key))).toEqual(ids(plainSort(tracks, key)));
      expect(ids(new TrackOrders(tracks).sort(tracks, key))).toEqual(ids(plainSort(tracks, key)));
    }
  });
});

describe("collation keys", { timeout: 60_000 }, () => {
  const collationKeys = new CollationKeys(trackCollator);
  const never = { timeUp: () => false };
  const orderOf = (texts: readonly string[]): Sorted | null => {
    const steps = collationKeys.order(texts, never);
    for (;;) {
      const next = steps.next();
      if (next.done === true) return next.value;
    }
  };
  const plainOrder = (texts: readonly string[]) =>
    texts.map((_, item) => item).sort((a, b) => trackCollator.compare(texts[a] as string, texts[b] as string));

  /** Random texts, some empty, some repeated, some equal to an earlier one at base strength only. */
  function texts(seed: number, from: readonly string[]): string[] {
    const random = generator(seed);
    const result: string[] = [];
    for (let index = 0; index < 4_000; index += 1) {
      const earlier = result.length > 0 ? random.pick(result) : "";
      const roll = random.next();
      if (roll < 0.03) result.push("");
      else if (roll < 0.1) result.push(earlier);
      else if (roll < 0.17) result.push(random.next() < 0.5 ? earlier.toUpperCase() : earlier.toLowerCase());
      else result.push(name(random, from));
    }
    return result;
  }

  /** Expects `sorted` to be the collator's stable order of `texts`, with `same` exactly on its equal neighbours. */
  function expectCollatorOrder(texts: readonly string[], sorted: Sorted) {
    const order = Array.from(sorted.order);
    expect(order).toEqual(plainOrder(texts));
    const equalNeighbours = order.map((item, position) =>
      position > 0 && trackCollator.compare(texts[order[position - 1] as number] as string, texts[item] as string) === 0 ? 1 : 0,
    );
    expect(Array.from(sorted.same)).toEqual(equalNeighbours);
  }

  it.each([1, 2, 3])("order random texts as the collator does, equal ones in their given order (seed %i)", (seed) => {
    const list = texts(seed, pieces);
    const sorted = orderOf(list);
    expect(sorted).not.toBeNull();
    expectCollatorOrder(list, sorted as Sorted);
    const keyed = list.filter((text) => /^[\x20-\x7e\u4e00-\u9fff]*$/.test(text));
    const keyedSorted = orderOf(keyed);
    expect(keyedSorted).not.toBeNull();
    expectCollatorOrder(keyed, keyedSorted as Sorted);
  });

  it("gives no order where the collator reads pairs the keys cannot see, and the collator's order otherwise", () => {
    expect(orderOf(["重庆", "重", "重a", "虫", "中"])).toBeNull();
    expect(orderOf(["l·", "l", "la"])).not.toBeNull();
    for (const seed of [4, 5]) {
      const list = texts(seed, [...pieces, ...contractions]);
      const sorted = orderOf(list);
      if (sorted !== null) expectCollatorOrder(list, sorted);
    }
  });
});
