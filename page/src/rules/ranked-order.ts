// Exact orders of many texts under the track collator (numeric, base
// strength) that ask the collator only about the few texts whose order
// cannot be read from a key, and stable orders of many items by several
// criteria in turn. The long steps are generators that pause at safe points
// once their clock says the time is up, so that they can run in slices while
// the page is idle; with a clock that never says so they run straight on.
//
// How keys stand in for the collator. At base (primary) strength the
// collator compares the sequences of primary weights of two texts, a text
// that is a prefix of the other one first. For most texts made only of the
// characters `keyable` accepts (printable ASCII, the CJK Unified Ideographs
// and a few common CJK and typographic punctuation marks) that sequence is
// the concatenation of one weight per character. Numeric ordering replaces
// each run of ASCII digits by weights that order runs by their value,
// leading zeros ignored, all within the digits' own span of weights. A key
// therefore holds one unit per character, the rank of that character among
// single characters as the collator itself orders them (characters it calls
// equal share a rank), and for a digit run one unit for the digits' span,
// then the number of digits without the leading zeros, then those digits.
// Characters that the collator puts within the digits' span, runs of more
// digits than it reads as one number, and all other characters leave their
// text to the collator, and the collator's answers merge those texts in.
//
// Keys cannot see contractions: a few pairs of characters have weights of
// their own (the collator reads 重庆, 沈阳 and 藏文 as words, with another
// reading of their first character), and which pairs do depends on the
// collation data of the engine. So every order worked out from keys is
// checked against the collator, one pair of neighbours after the other: as
// the collator's order is transitive, an order it confirms on all
// neighbours is its order. When it does not confirm one, the order is not
// given and the caller sorts by the collator itself.

/** Tells the long steps when to pause. */
export interface Clock {
  timeUp(): boolean;
}

/** A step that may pause (yield) and finally gives its result. */
export type Steps<T> = Generator<void, T, void>;

/** Dense ranks: `ranks[k]` of item k, each below `range`; equal items have equal ranks. */
export interface Ranks {
  readonly ranks: Int32Array;
  readonly range: number;
}

/** Items in order: `order[p]` is the item at position p; `same[p]` is 1 when it equals the one before it. */
export interface Sorted {
  readonly order: Int32Array;
  readonly same: Uint8Array;
}

// The collator reads at most this many digits as one number.
const maxDigitRun = 254;
// Digits the collator may order inconsistently: decimal digits of other
// scripts, and runs longer than it reads as one number.
const unorderedDigits = new RegExp(`(?![0-9])\\p{Nd}|\\p{Nd}{${maxDigitRun + 1}}`, "u");
const zero = 0x30;
const nine = 0x39;
// Units are below 2^15, so that two fit one Int32 slot of a packed key.
const unitBits = 15;
const unitMask = (1 << unitBits) - 1;
// Units of characters (and of the digits' span) start here, above the
// units of run lengths (at most 255) and of digits (their code units).
const firstCharacterUnit = 256;
// Element steps between two looks at the clock.
const budget = 1 << 15;
// Texts handled between two looks at the clock.
const chunk = 2048;

/** True for the characters whose place keys take from the collator's order of single characters. */
export function keyable(unit: number): boolean {
  return (
    (unit >= 0x20 && unit <= 0x7e) ||
    (unit >= 0x4e00 && unit <= 0x9fff) ||
    unit === 0x2013 ||
    unit === 0x2014 ||
    (unit >= 0x2018 && unit <= 0x2019) ||
    (unit >= 0x201c && unit <= 0x201d) ||
    (unit >= 0x3000 && unit <= 0x3002) ||
    (unit >= 0x3008 && unit <= 0x3011) ||
    (unit >= 0xff01 && unit <= 0xff0f) ||
    (unit >= 0xff1a && unit <= 0xff5e)
  );
}

/** The units of the characters known at one moment; learning makes a new table. */
interface UnitTable {
  /** The key unit of each UTF-16 code unit; 0 when keys do not carry it (yet). */
  readonly units: Uint16Array;
  /** The unit of a digit run. */
  readonly digitUnit: number;
}

/**
 * Order keys for one collator: the ranks of the characters seen so far,
 * learnt from the collator, and the exact order of texts built on them.
 */
export class CollationKeys {
  readonly #compare: (a: string, b: string) => number;
  /** The characters learnt so far, in the collator's order. */
  readonly #known: string[] = [];
  /** Keyable characters that keys do not carry after all (they sort among the digits). */
  readonly #refused = new Uint8Array(0x10000);
  #table: UnitTable = { units: new Uint16Array(0x10000), digitUnit: firstCharacterUnit };
  /** False when the collator does not behave as keys assume; every text then goes to the collator. */
  readonly usable: boolean;

  constructor(collator: Intl.Collator) {
    this.#compare = collator.compare;
    this.usable = CollationKeys.#behavesAsAssumed(collator);
    if (!this.usable) return;
    const ascii: number[] = [];
    for (let unit = 0x20; unit <= 0x7e; unit += 1) if (unit < zero || unit > nine) ascii.push(unit);
    this.#learn(ascii);
  }

  static #behavesAsAssumed(collator: Intl.Collator): boolean {
    const options = collator.resolvedOptions();
    if (!options.numeric || options.sensitivity !== "base" || options.ignorePunctuation) return false;
    const order = (a: string, b: string) => Math.sign(collator.compare(a, b));
    return (
      order("2", "10") < 0 &&
      order("01", "1") === 0 &&
      order("a01b", "a1B") === 0 &&
      order("1200a", "1234") < 0 &&
      order("a1", "a") > 0 &&
      order("a", "") > 0 &&
      order("ab", "b") < 0
    );
  }

  /** Places the characters `units` among the known ones by the collator and renumbers them all. */
  #learn(units: Iterable<number>): void {
    const compare = this.#compare;
    const known = this.#known;
    const longestNumber = "9".repeat(maxDigitRun);
    let learnt = false;
    for (const unit of units) {
      const text = String.fromCharCode(unit);
      const low = compare(text, "0");
      if (low === 0 || (low > 0 && compare(text, longestNumber) < 0)) {
        this.#refused[unit] = 1;
        continue;
      }
      let from = 0;
      let to = known.length;
      while (from < to) {
        const middle = (from + to) >>> 1;
        if (compare(known[middle] as string, text) <= 0) from = middle + 1;
        else to = middle;
      }
      known.splice(from, 0, text);
      learnt = true;
    }
    if (!learnt) return;
    const table = new Uint16Array(0x10000);
    let unit = firstCharacterUnit - 1;
    let digitUnit = 0;
    let previous: string | undefined;
    for (const text of known) {
      if (digitUnit === 0 && compare(text, "0") > 0) {
        unit += 1;
        digitUnit = unit;
        previous = undefined;
      }
      if (previous === undefined || compare(previous, text) !== 0) unit += 1;
      table[text.charCodeAt(0)] = unit;
      previous = text;
    }
    if (digitUnit === 0) digitUnit = unit + 1;
    this.#table = { units: table, digitUnit };
  }

  /** The keyable characters of `texts` not known yet. */
  #unknown(texts: readonly string[], items: readonly number[]): Set<number> {
    const { units } = this.#table;
    const refused = this.#refused;
    const fresh = new Set<number>();
    for (const item of items) {
      const text = texts[item] as string;
      for (let at = 0; at < text.length; at += 1) {
        const unit = text.charCodeAt(at);
        if (units[unit] === 0 && refused[unit] === 0 && (unit < zero || unit > nine) && keyable(unit)) fresh.add(unit);
      }
    }
    return fresh;
  }

  /**
   * The items 0 to n - 1 of `texts` in the collator's order, equal ones in
   * their given order; null when a text has decimal digits of another
   * script or a run of more digits than the collator reads as one number
   * (with those its answers need not agree with each other, a before b
   * before c before a, so that no order is the collator's order), or when
   * the collator does not confirm the order of the keys.
   */
  *order(texts: readonly string[], clock: Clock): Steps<Sorted | null> {
    const count = texts.length;
    const keys = new KeyWriter(count);
    for (let from = 0; from < count; from += chunk) {
      keys.write(texts, from, Math.min(from + chunk, count), this.usable ? this.#table : null);
      if (clock.timeUp()) yield;
    }
    if (this.usable && keys.others.length > 0) {
      // Texts with characters not met before: learn those and renumber the
      // keys written so far (units keep their order), then try them again.
      const fresh = this.#unknown(texts, keys.others);
      if (fresh.size > 0) {
        const before = this.#table;
        this.#learn(fresh);
        if (this.#table !== before) {
          keys.renumber(before, this.#table);
          keys.retry(texts, this.#table);
        }
        if (clock.timeUp()) yield;
      }
    }

    if (keys.longRun || keys.others.some((item) => unorderedDigits.test(texts[item] as string))) return null;

    const sorter = new KeySort(keys.keyed.subarray(0, keys.keyedCount), keys.slots, keys.start);
    while (!sorter.run(budget)) if (clock.timeUp()) yield;
    const sorted =
      keys.others.length === 0
        ? givenOrderAmongEqual(sorter.items, sorter.same)
        : sortedByRanks(yield* this.#merge(texts, sorter.items, sorter.same, keys.others, clock));
    if (keys.keyedCount === 0) return sorted;
    return (yield* this.#confirmed(texts, sorted, clock)) ? sorted : null;
  }

  /**
   * True when the collator puts each text of `sorted` after the one before
   * it, or calls the two equal exactly where `sorted` says they are.
   */
  *#confirmed(texts: readonly string[], { order, same }: Sorted, clock: Clock): Steps<boolean> {
    const compare = this.#compare;
    for (let position = 1; position < order.length; position += 1) {
      const before = texts[order[position - 1] as number] as string;
      const text = texts[order[position] as number] as string;
      const result = before === text ? 0 : compare(before, text);
      if (same[position] === 1 ? result !== 0 : result >= 0) return false;
      if ((position & 1023) === 0 && clock.timeUp()) yield;
    }
    return true;
  }

  /** Dense ranks of `texts` in the collator's order (rank a below rank b exactly when it puts a before b); null as for `order`. */
  *rank(texts: readonly string[], clock: Clock): Steps<Ranks | null> {
    const sorted = yield* this.order(texts, clock);
    return sorted === null ? null : denseRanks(sorted.order, sorted.same);
  }

  /** Ranks the texts without keys by the collator and merges them in among the keyed ones, whose order is known. */
  *#merge(texts: readonly string[], order: Int32Array, same: Uint8Array, others: number[], clock: Clock): Steps<Ranks> {
    const compare = this.#compare;
    const sorter = new MergeSort(others, (a, b) => compare(texts[a] as string, texts[b] as string));
    while (!sorter.run(1024)) if (clock.timeUp()) yield;
    const sorted = sorter.items;

    // The keyed texts in groups of equal ones, by the position of each group's first.
    const groupStart: number[] = [];
    for (let at = 0; at < order.length; at += 1) if (same[at] === 0) groupStart.push(at);
    const groups = groupStart.length;
    const representative = (group: number) => texts[order[groupStart[group] as number] as number] as string;

    // For each text without a key, the first group not below it, and whether it equals that group.
    const place = new Int32Array(sorted.length);
    const equal = new Uint8Array(sorted.length);
    let low = 0;
    for (let k = 0; k < sorted.length; k += 1) {
      const text = texts[sorted[k] as number] as string;
      let from = low;
      let to = groups;
      while (from < to) {
        const middle = (from + to) >>> 1;
        if (compare(representative(middle), text) < 0) from = middle + 1;
        else to = middle;
      }
      place[k] = from;
      equal[k] = from < groups && compare(representative(from), text) === 0 ? 1 : 0;
      low = from;
      if ((k & 255) === 255 && clock.timeUp()) yield;
    }

    // Both in order: a group takes the rank of a text without a key that
    // equals it, and such texts equal to each other share one.
    const ranks = new Int32Array(texts.length);
    const groupRank = new Int32Array(groups).fill(-1);
    let rank = -1;
    let group = 0;
    const closeGroup = () => {
      if (groupRank[group] === -1) {
        rank += 1;
        groupRank[group] = rank;
      }
      group += 1;
    };
    for (let k = 0; k < sorted.length; k += 1) {
      while (group < (place[k] as number)) closeGroup();
      const sameAsBefore =
        k > 0 &&
        place[k - 1] === place[k] &&
        compare(texts[sorted[k - 1] as number] as string, texts[sorted[k] as number] as string) === 0;
      if (!sameAsBefore) rank += 1;
      ranks[sorted[k] as number] = rank;
      if (equal[k] === 1) groupRank[group] = rank;
      if ((k & 255) === 255 && clock.timeUp()) yield;
    }
    while (group < groups) closeGroup();
    spreadRanks(order, same, groupRank, ranks);
    return { ranks, range: rank + 1 };
  }
}

/**
 * The keys of texts, packed two units to an Int32 slot (the first in the
 * high bits) and ended by a slot whose low unit is 0, and the texts without
 * a key.
 */
class KeyWriter {
  slots: Int32Array;
  readonly start: Int32Array;
  readonly keyed: Int32Array;
  keyedCount = 0;
  others: number[] = [];
  /** True once a text had a run of more digits than the collator reads as one number. */
  longRun = false;
  #used = 0;

  constructor(count: number) {
    this.slots = new Int32Array(Math.max(64, count * 8));
    this.start = new Int32Array(count);
    this.keyed = new Int32Array(count);
  }

  /** Writes the keys of texts `from` to `to`; with no table, every text goes without. */
  write(texts: readonly string[], from: number, to: number, table: UnitTable | null): void {
    for (let item = from; item < to; item += 1) {
      if (table === null || !this.#add(texts[item] as string, item, table)) this.others.push(item);
    }
  }

  /** Writes again the keys of the texts that went without. */
  retry(texts: readonly string[], table: UnitTable): void {
    const others = this.others;
    this.others = [];
    for (const item of others) if (!this.#add(texts[item] as string, item, table)) this.others.push(item);
  }

  /** Rewrites the keys written with the table `before` as the table `after` writes them. */
  renumber(before: UnitTable, after: UnitTable): void {
    const map = new Uint16Array(1 << unitBits);
    for (let unit = 0; unit < firstCharacterUnit; unit += 1) map[unit] = unit;
    for (let code = 0; code < 0x10000; code += 1) {
      const unit = before.units[code] as number;
      if (unit !== 0) map[unit] = after.units[code] as number;
    }
    map[before.digitUnit] = after.digitUnit;
    const slots = this.slots;
    for (let at = 0; at < this.#used; at += 1) {
      const slot = slots[at] as number;
      slots[at] = ((map[slot >>> unitBits] as number) << unitBits) | (map[slot & unitMask] as number);
    }
  }

  /**
   * Writes the key of one text: one unit per character, and for a run of
   * digits the digits' unit, the number of digits without the leading zeros
   * plus 1, and those digits. False, and nothing written, when the table
   * does not carry a character or a run has more digits than the collator
   * reads as one number.
   */
  #add(text: string, item: number, table: UnitTable): boolean {
    const { units, digitUnit } = table;
    const length = text.length;
    let used = this.#used;
    // At most three units per character (a one-digit run), two to a slot.
    if (used + 2 * length + 2 > this.slots.length) {
      const grown = new Int32Array(Math.max(this.slots.length * 2, used + 2 * length + 2));
      grown.set(this.slots.subarray(0, used));
      this.slots = grown;
    }
    const slots = this.slots;
    const begin = used;
    // The unit waiting for the low half of its slot, or -1.
    let high = -1;
    let at = 0;
    while (at < length) {
      const unit = text.charCodeAt(at);
      if (unit >= zero && unit <= nine) {
        let end = at + 1;
        while (end < length) {
          const next = text.charCodeAt(end);
          if (next < zero || next > nine) break;
          end += 1;
        }
        if (end - at > maxDigitRun) {
          this.longRun = true;
          return false;
        }
        let first = at;
        while (first < end && text.charCodeAt(first) === zero) first += 1;
        if (high < 0) {
          slots[used++] = (digitUnit << unitBits) | (end - first + 1);
        } else {
          slots[used++] = (high << unitBits) | digitUnit;
          high = end - first + 1;
        }
        for (let digit = first; digit < end; digit += 1) {
          const code = text.charCodeAt(digit);
          if (high < 0) {
            high = code;
          } else {
            slots[used++] = (high << unitBits) | code;
            high = -1;
          }
        }
        at = end;
      } else {
        const code = units[unit] as number;
        if (code === 0) return false;
        if (high < 0) {
          high = code;
        } else {
          slots[used++] = (high << unitBits) | code;
          high = -1;
        }
        at += 1;
      }
    }
    slots[used++] = high < 0 ? 0 : high << unitBits;
    this.#used = used;
    this.start[item] = begin;
    this.keyed[this.keyedCount++] = item;
    return true;
  }
}

/**
 * Sorts items by packed keys (three-way radix quicksort over key slots),
 * marking in `same` each position whose key equals the one before it; the
 * order among equal keys is not kept. Beside each position it keeps where
 * that item's key is read at the current depth and the slot found there,
 * so that partitions read neighbouring memory rather than the keys.
 */
class KeySort {
  readonly items: Int32Array;
  readonly same: Uint8Array;
  readonly #slots: Int32Array;
  /** Where the key of the item at each position is read. */
  readonly #at: Int32Array;
  /** The slot read there. */
  readonly #slot: Int32Array;
  /** Ranges left to sort, as (from, to) pairs. */
  #stack = new Int32Array(64);
  #top = 0;

  constructor(items: Int32Array, slots: Int32Array, start: Int32Array) {
    const count = items.length;
    this.items = items;
    this.same = new Uint8Array(count);
    this.#slots = slots;
    this.#at = new Int32Array(count);
    this.#slot = new Int32Array(count);
    for (let position = 0; position < count; position += 1) {
      const at = start[items[position] as number] as number;
      this.#at[position] = at;
      this.#slot[position] = slots[at] as number;
    }
    if (count > 1) this.#push(0, count);
  }

  #push(from: number, to: number): void {
    if (this.#top + 2 > this.#stack.length) {
      const grown = new Int32Array(this.#stack.length * 2);
      grown.set(this.#stack);
      this.#stack = grown;
    }
    this.#stack[this.#top++] = from;
    this.#stack[this.#top++] = to;
  }

  /** Works for about `steps` element steps; true once the sort is done. */
  run(steps: number): boolean {
    const items = this.items;
    const same = this.same;
    const slots = this.#slots;
    const where = this.#at;
    const slot = this.#slot;
    let spent = 0;
    while (this.#top > 0 && spent < steps) {
      const to = this.#stack[--this.#top] as number;
      const from = this.#stack[--this.#top] as number;
      spent += to - from;
      if (to - from < 12) {
        this.#insertion(from, to);
        continue;
      }
      const first = slot[from] as number;
      const middle = slot[(from + to) >>> 1] as number;
      const last = slot[to - 1] as number;
      const pivot =
        first < middle
          ? middle < last
            ? middle
            : first < last
              ? last
              : first
          : first < last
            ? first
            : middle < last
              ? last
              : middle;
      let less = from;
      let more = to - 1;
      let at = from;
      while (at <= more) {
        const value = slot[at] as number;
        if (value < pivot) {
          swap(items, where, slot, at, less);
          less += 1;
          at += 1;
        } else if (value > pivot) {
          swap(items, where, slot, at, more);
          more -= 1;
        } else {
          at += 1;
        }
      }
      if (less - from > 1) this.#push(from, less);
      if (to - more - 1 > 1) this.#push(more + 1, to);
      if ((pivot & unitMask) === 0) {
        // Every key of the middle part ends here: they are equal.
        for (let position = less + 1; position <= more; position += 1) same[position] = 1;
      } else if (more > less) {
        for (let position = less; position <= more; position += 1) {
          const next = (where[position] as number) + 1;
          where[position] = next;
          slot[position] = slots[next] as number;
        }
        spent += more - less;
        this.#push(less, more + 1);
      }
    }
    return this.#top === 0;
  }

  /** Compares the keys of the items at two positions from where they are read on. */
  #compare(a: number, b: number): number {
    const slots = this.#slots;
    let p = this.#at[a] as number;
    let q = this.#at[b] as number;
    for (;;) {
      const x = slots[p] as number;
      const y = slots[q] as number;
      if (x !== y) return x - y;
      if ((x & unitMask) === 0) return 0;
      p += 1;
      q += 1;
    }
  }

  #insertion(from: number, to: number): void {
    for (let at = from + 1; at < to; at += 1) {
      for (let back = at; back > from && this.#compare(back - 1, back) > 0; back -= 1) {
        swap(this.items, this.#at, this.#slot, back - 1, back);
      }
    }
    for (let at = from + 1; at < to; at += 1) this.same[at] = this.#compare(at - 1, at) === 0 ? 1 : 0;
  }
}

function swap(items: Int32Array, where: Int32Array, slot: Int32Array, a: number, b: number): void {
  const item = items[a] as number;
  items[a] = items[b] as number;
  items[b] = item;
  const at = where[a] as number;
  where[a] = where[b] as number;
  where[b] = at;
  const value = slot[a] as number;
  slot[a] = slot[b] as number;
  slot[b] = value;
}

/** Puts each run of equal items of a sorted order in their given order (by item number). */
function givenOrderAmongEqual(order: Int32Array, same: Uint8Array): Sorted {
  let position = 0;
  while (position < order.length) {
    let end = position + 1;
    while (end < order.length && same[end] === 1) end += 1;
    if (end - position > 1) order.subarray(position, end).sort();
    position = end;
  }
  return { order, same };
}

/** A stable bottom-up merge sort that can stop between any two comparisons. */
class MergeSort {
  items: Int32Array;
  #other: Int32Array;
  readonly #compare: (a: number, b: number) => number;
  #width = 1;
  // The merge under way: the runs [a, middle) and [b, right), written from `out` on.
  #a = 0;
  #middle = 0;
  #b = 0;
  #right = 0;
  #out = 0;

  constructor(items: readonly number[], compare: (a: number, b: number) => number) {
    this.items = Int32Array.from(items);
    this.#other = new Int32Array(items.length);
    this.#compare = compare;
    this.#begin(0);
  }

  #begin(left: number): void {
    const count = this.items.length;
    this.#a = left;
    this.#out = left;
    this.#middle = Math.min(left + this.#width, count);
    this.#b = this.#middle;
    this.#right = Math.min(left + 2 * this.#width, count);
  }

  /** Works for about `steps` comparisons; true once the sort is done. */
  run(steps: number): boolean {
    const count = this.items.length;
    const compare = this.#compare;
    let spent = 0;
    while (this.#width < count) {
      const from = this.items;
      const to = this.#other;
      let a = this.#a;
      let b = this.#b;
      let out = this.#out;
      const middle = this.#middle;
      const right = this.#right;
      while (a < middle && b < right && spent < steps) {
        if (compare(from[b] as number, from[a] as number) < 0) to[out++] = from[b++] as number;
        else to[out++] = from[a++] as number;
        spent += 1;
      }
      this.#a = a;
      this.#b = b;
      this.#out = out;
      if (a < middle && b < right) return false;
      while (a < middle) to[out++] = from[a++] as number;
      while (b < right) to[out++] = from[b++] as number;
      if (right < count) {
        this.#begin(right);
      } else {
        this.items = to;
        this.#other = from;
        this.#width *= 2;
        this.#begin(0);
      }
    }
    return true;
  }
}

/** Dense ranks of the items of a sorted order. */
export function denseRanks(order: Int32Array, same: Uint8Array): Ranks {
  const ranks = new Int32Array(order.length);
  let rank = -1;
  for (let position = 0; position < order.length; position += 1) {
    if (same[position] === 0) rank += 1;
    ranks[order[position] as number] = rank;
  }
  return { ranks, range: rank + 1 };
}

/** Gives each item of a sorted order the rank of its group of equal items. */
function spreadRanks(order: Int32Array, same: Uint8Array, groupRank: Int32Array, ranks: Int32Array): void {
  let group = -1;
  for (let position = 0; position < order.length; position += 1) {
    if (same[position] === 0) group += 1;
    ranks[order[position] as number] = groupRank[group] as number;
  }
}

/** The items 0 to n - 1 by their ranks, equal ones in their given order. */
export function sortedByRanks({ ranks, range }: Ranks): Sorted {
  const order = countingSort(null, ranks, range, ranks.length);
  const same = new Uint8Array(order.length);
  for (let position = 1; position < order.length; position += 1) {
    same[position] = ranks[order[position] as number] === ranks[order[position - 1] as number] ? 1 : 0;
  }
  return { order, same };
}

/**
 * A stable order of items refined by one criterion after the other: items
 * that tie on every criterion so far form groups, and only groups are
 * ordered further.
 */
export class Ordering {
  /** The item at each position. */
  readonly order: Int32Array;
  /** 1 at each position whose item ties with the one before it. */
  readonly same: Uint8Array;

  /** The order by the first criterion. */
  constructor({ order, same }: Sorted) {
    this.order = order;
    this.same = same;
  }

  /** The positions of the items that tie with a neighbour, in order. */
  tiedPositions(): Int32Array {
    const { same } = this;
    const count = same.length;
    const positions = new Int32Array(count);
    let found = 0;
    for (let position = 0; position < count; position += 1) {
      if (same[position] === 1 || (position + 1 < count && same[position + 1] === 1)) positions[found++] = position;
    }
    return positions.subarray(0, found);
  }

  /** The items at `positions`. */
  itemsAt(positions: Int32Array): Int32Array {
    const items = new Int32Array(positions.length);
    for (let k = 0; k < positions.length; k += 1) items[k] = this.order[positions[k] as number] as number;
    return items;
  }

  /**
   * Orders the items at `positions` (from `tiedPositions`) within their
   * groups by `ranks` (one for each of them), equal ones keeping their order.
   */
  refine(positions: Int32Array, { ranks, range }: Ranks): void {
    const { order, same } = this;
    const count = positions.length;
    if (count === 0) return;
    const group = new Int32Array(count);
    let groups = -1;
    for (let k = 0; k < count; k += 1) {
      if (same[positions[k] as number] === 0) groups += 1;
      group[k] = groups;
    }
    groups += 1;
    let sorted = countingSort(null, ranks, range, count);
    if (groups > 1) sorted = countingSort(sorted, group, groups, count);
    const items = this.itemsAt(positions);
    for (let m = 0; m < count; m += 1) {
      const k = sorted[m] as number;
      const position = positions[m] as number;
      order[position] = items[k] as number;
      if (same[position] === 1) {
        const before = sorted[m - 1] as number;
        same[position] = group[before] === group[k] && ranks[before] === ranks[k] ? 1 : 0;
      }
    }
  }

  /** Dense ranks of the items: equal for items that tie on every criterion. */
  ranks(): Ranks {
    return denseRanks(this.order, this.same);
  }
}

/**
 * A stable counting sort of k = 0 to count - 1 (or of the ks of `input`, in
 * that order) by `keys[k]`, each below `range`; gives the ks in order.
 */
export function countingSort(input: Int32Array | null, keys: Int32Array, range: number, count: number): Int32Array {
  const starts = new Int32Array(range + 1);
  for (let k = 0; k < count; k += 1) {
    const slot = (keys[k] as number) + 1;
    starts[slot] = (starts[slot] as number) + 1;
  }
  for (let key = 0; key < range; key += 1) starts[key + 1] = (starts[key + 1] as number) + (starts[key] as number);
  const output = new Int32Array(count);
  for (let m = 0; m < count; m += 1) {
    const k = input === null ? m : (input[m] as number);
    const key = keys[k] as number;
    output[starts[key] as number] = k;
    starts[key] = (starts[key] as number) + 1;
  }
  return output;
}

/** Dense ranks of numbers in numeric order (-0 equal to 0). */
export function rankNumbers(values: Float64Array): Ranks {
  const sorted = Float64Array.from(values).sort();
  let distinct = 0;
  for (let k = 0; k < sorted.length; k += 1) {
    if (k === 0 || sorted[k] !== sorted[distinct - 1]) sorted[distinct++] = sorted[k] as number;
  }
  const ranks = new Int32Array(values.length);
  for (let k = 0; k < values.length; k += 1) {
    const value = values[k] as number;
    let from = 0;
    let to = distinct;
    while (from < to) {
      const middle = (from + to) >>> 1;
      if ((sorted[middle] as number) < value) from = middle + 1;
      else to = middle;
    }
    ranks[k] = from;
  }
  return { ranks, range: distinct };
}
