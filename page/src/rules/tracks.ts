// Order of the track list, moves by drag, arrow or typed position, and the
// selection in list order. Every operation returns a new list and leaves the
// given one as it was. The size text shown everywhere is the language's own
// (i18n/numbers.ts), passed on from here.

import type { LibraryTrack } from "./records";
import {
  CollationKeys,
  Ordering,
  countingSort,
  rankNumbers,
  sortedByRanks,
  type Clock,
  type Ranks,
  type Sorted,
  type Steps,
} from "./ranked-order";

export type SortKey = "filename" | "title" | "track" | "manual";
type OrderKey = Exclude<SortKey, "manual">;

/**
 * The one collator of every sort: zh-CN collation whatever the interface
 * language, digit runs compared as numbers ("2" before "10"), base strength
 * (case and accents ignored). Built once; sorts reach 100,000 tracks.
 */
export const trackCollator = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

// Order keys that stand in for the collator wherever its order can be read
// from them (ranked-order.ts): a large list then costs the collator one
// comparison for each pair of neighbours rather than a whole sort.
const collationKeys = new CollationKeys(trackCollator);

// Tracks without a track number follow every numbered track of their disc.
const missingTrackNumber = Number.MAX_SAFE_INTEGER;

/** One criterion of an order: a text compared by the collator or a number compared numerically. */
type Criterion =
  | { readonly kind: "text"; readonly of: (track: LibraryTrack) => unknown }
  | { readonly kind: "number"; readonly of: (track: LibraryTrack) => unknown };

const byText = (of: (track: LibraryTrack) => unknown): Criterion => ({ kind: "text", of });
const byNumber = (of: (track: LibraryTrack) => unknown): Criterion => ({ kind: "number", of });

const fileName = byText((track) => track.fileName);
const relativePath = byText((track) => track.relativePath);

/** The criteria of each order, compared in turn. */
const criteria: Readonly<Record<OrderKey, readonly Criterion[]>> = {
  filename: [fileName, relativePath],
  title: [byText((track) => (typeof track.title === "string" && track.title !== "" ? track.title : track.fileName)), relativePath],
  track: [
    byNumber((track) => track.discNumber ?? 1),
    byNumber((track) => track.trackNumber ?? missingTrackNumber),
    fileName,
    relativePath,
  ],
};

type Comparison = (a: LibraryTrack, b: LibraryTrack) => number;

function comparison(criterion: Criterion): Comparison {
  const { of } = criterion;
  return criterion.kind === "text"
    ? (a, b) => trackCollator.compare(of(a) as string, of(b) as string)
    : (a, b) => (of(a) as number) - (of(b) as number);
}

function inTurn(comparisons: readonly Comparison[]): Comparison {
  return (a, b) => {
    for (const compare of comparisons) {
      const result = compare(a, b);
      if (result !== 0) return result;
    }
    return 0;
  };
}

// The orders compared one pair at a time: the road for values the ranked
// road does not take (texts that are not strings, numbers that are not
// finite), whose order is whatever the comparison makes of them.
const comparisons: Readonly<Record<OrderKey, Comparison>> = {
  filename: inTurn(criteria.filename.map(comparison)),
  title: inTurn(criteria.title.map(comparison)),
  track: inTurn(criteria.track.map(comparison)),
};

const orderKeyOf = (key: string): OrderKey => (key === "title" || key === "track" ? key : "filename");

const never: Clock = { timeUp: () => false };

/** Runs steps to their end without pausing. */
function now<T>(steps: Steps<T>): T {
  for (;;) {
    const next = steps.next();
    if (next.done === true) return next.value;
  }
}

// Lists shorter than this sort faster one comparison at a time than through keys.
const shortList = 2_000;

/** The values of one criterion for the tracks `items`; null when one is not of the criterion's kind. */
function valuesOf(tracks: readonly LibraryTrack[], items: Int32Array | null, criterion: Criterion): string[] | Float64Array | null {
  const { of } = criterion;
  const count = items === null ? tracks.length : items.length;
  const trackAt = (k: number) => tracks[items === null ? k : (items[k] as number)] as LibraryTrack;
  if (criterion.kind === "number") {
    const values = new Float64Array(count);
    for (let k = 0; k < count; k += 1) {
      const value = of(trackAt(k));
      if (typeof value !== "number" || !Number.isFinite(value)) return null;
      values[k] = value;
    }
    return values;
  }
  const texts = new Array<string>(count);
  for (let k = 0; k < count; k += 1) {
    const value = of(trackAt(k));
    if (typeof value !== "string") return null;
    texts[k] = value;
  }
  return texts;
}

/**
 * Ranks of the tracks `items` (all tracks for null) by one criterion, or
 * taken from ranks already known for all tracks; null when a value is not
 * one the ranked road takes (a text that is not a string, a number that is
 * not finite), whose order is whatever the comparison makes of it.
 */
function* criterionRanks(
  tracks: readonly LibraryTrack[],
  items: Int32Array | null,
  criterion: Criterion | Ranks,
  clock: Clock,
): Steps<Ranks | null> {
  if (!("kind" in criterion)) {
    if (items === null) return criterion;
    const ranks = new Int32Array(items.length);
    for (let k = 0; k < items.length; k += 1) ranks[k] = criterion.ranks[items[k] as number] as number;
    return { ranks, range: criterion.range };
  }
  const values = valuesOf(tracks, items, criterion);
  if (values === null) return null;
  if (values instanceof Float64Array) return rankNumbers(values);
  return yield* collationKeys.rank(values, clock);
}

/** The stable order of all `tracks` by the first criterion. */
function* firstOrder(tracks: readonly LibraryTrack[], criterion: Criterion | Ranks, clock: Clock): Steps<Sorted | null> {
  if ("kind" in criterion && criterion.kind === "text") {
    const texts = valuesOf(tracks, null, criterion);
    if (texts === null || texts instanceof Float64Array) return null;
    return yield* collationKeys.order(texts, clock);
  }
  const ranks = yield* criterionRanks(tracks, null, criterion, clock);
  return ranks === null ? null : sortedByRanks(ranks);
}

/**
 * The stable order of `tracks` by the criteria in turn (ranks stand for a
 * criterion already worked out for all of them); null when a value is not
 * one the ranked road takes.
 */
function* orderSteps(tracks: readonly LibraryTrack[], by: readonly (Criterion | Ranks)[], clock: Clock): Steps<Ordering | null> {
  const [first, ...rest] = by;
  if (first === undefined) return null;
  const sorted = yield* firstOrder(tracks, first, clock);
  if (sorted === null) return null;
  const ordering = new Ordering(sorted);
  for (const criterion of rest) {
    if (clock.timeUp()) yield;
    const positions = ordering.tiedPositions();
    if (positions.length === 0) break;
    const ranks = yield* criterionRanks(tracks, ordering.itemsAt(positions), criterion, clock);
    if (ranks === null) return null;
    ordering.refine(positions, ranks);
  }
  return ordering;
}

/**
 * A new list in the order of `key`: "manual" keeps the given order, any key
 * but "title" and "track" sorts by file name. Stable: tracks equal on every
 * criterion keep their relative order.
 */
export function sortTracks(tracks: readonly LibraryTrack[], key: string): LibraryTrack[] {
  if (key === "manual") return [...tracks];
  const orderKey = orderKeyOf(key);
  if (tracks.length < shortList) return [...tracks].sort(comparisons[orderKey]);
  const ordering = now(orderSteps(tracks, criteria[orderKey], never));
  if (ordering === null) return [...tracks].sort(comparisons[orderKey]);
  return tracksAt(tracks, ordering.order);
}

/** The tracks at the places `items`. */
function tracksAt(tracks: readonly LibraryTrack[], items: Int32Array): LibraryTrack[] {
  const result = new Array<LibraryTrack>(items.length);
  for (let position = 0; position < items.length; position += 1) result[position] = tracks[items[position] as number] as LibraryTrack;
  return result;
}

/** Work that runs in steps; its value once it is done. */
class Job<T> {
  #steps: Steps<T> | null;
  #value: T | undefined;

  constructor(steps: Steps<T>) {
    this.#steps = steps;
  }

  /** Runs the work until it pauses or ends; true once it has ended. */
  advance(): boolean {
    if (this.#steps === null) return true;
    const next = this.#steps.next();
    if (next.done !== true) return false;
    this.#value = next.value;
    this.#steps = null;
    return true;
  }

  get value(): T {
    return this.#value as T;
  }
}

/** One order of a set of tracks: the place of each track in it (equal ones share it), and the set in that order. */
interface SetOrder {
  readonly ranks: Ranks;
  readonly order: Int32Array;
}

/**
 * The orders of one scanned set of tracks, each worked out once: `sort`
 * gives exactly what `sortTracks` gives for any list of these tracks (a new
 * list, the given one left as it was), but with the order already worked
 * out it only applies it; `prepare` works out the orders not asked for yet
 * in short slices. The set must not change while its orders are in use.
 */
export class TrackOrders {
  readonly #tracks: readonly LibraryTrack[];
  readonly #clock: { timeUp: () => boolean } = { timeUp: never.timeUp };
  readonly #orders: Partial<Record<OrderKey, Job<SetOrder | null>>> = {};
  readonly #places: Job<Map<LibraryTrack, number>>;
  /** The last list given out and the place in the set of each of its tracks. */
  #last: { list: readonly LibraryTrack[]; items: Int32Array } | null = null;

  constructor(tracks: readonly LibraryTrack[]) {
    this.#tracks = tracks;
    this.#places = new Job(this.#placeSteps());
  }

  /** A new list of `list` in the order of `key`, as `sortTracks` gives it. */
  sort(list: readonly LibraryTrack[], key: string): LibraryTrack[] {
    if (key === "manual" || this.#tracks.length < shortList) return sortTracks(list, key);
    const orderKey = orderKeyOf(key);
    const setOrder = this.#now(this.#order(orderKey));
    if (setOrder === null) return [...list].sort(comparisons[orderKey]);
    if (list === this.#tracks) {
      this.#last = { list: tracksAt(list, setOrder.order), items: setOrder.order };
      return this.#last.list as LibraryTrack[];
    }
    const items = this.#itemsOf(list);
    if (items === null) return sortTracks(list, orderKey);
    const { ranks, range } = setOrder.ranks;
    const keys = new Int32Array(list.length);
    for (let position = 0; position < list.length; position += 1) keys[position] = ranks[items[position] as number] as number;
    const sorted = countingSort(null, keys, range, list.length);
    const result = new Array<LibraryTrack>(list.length);
    const resultItems = new Int32Array(list.length);
    for (let position = 0; position < list.length; position += 1) {
      const from = sorted[position] as number;
      result[position] = list[from] as LibraryTrack;
      resultItems[position] = items[from] as number;
    }
    this.#last = { list: result, items: resultItems };
    return result;
  }

  /**
   * Works on the orders not worked out yet until `timeUp` says stop (at the
   * next safe point, a few milliseconds later at most); true once all are done.
   */
  prepare(timeUp: () => boolean): boolean {
    if (this.#tracks.length < shortList) return true;
    this.#clock.timeUp = timeUp;
    try {
      for (const job of [this.#order("filename"), this.#order("title"), this.#order("track"), this.#places]) {
        if (!job.advance()) return false;
      }
      return true;
    } finally {
      this.#clock.timeUp = never.timeUp;
    }
  }

  #now<T>(job: Job<T>): T {
    const timeUp = this.#clock.timeUp;
    this.#clock.timeUp = never.timeUp;
    try {
      while (!job.advance());
      return job.value;
    } finally {
      this.#clock.timeUp = timeUp;
    }
  }

  #order(key: OrderKey): Job<SetOrder | null> {
    let job = this.#orders[key];
    if (job === undefined) {
      job = new Job(this.#orderSteps(key));
      this.#orders[key] = job;
    }
    return job;
  }

  *#orderSteps(key: OrderKey): Steps<SetOrder | null> {
    let by: readonly (Criterion | Ranks)[] = criteria[key];
    if (key === "track") {
      // After disc and number the track order is the file-name order.
      const fileNames = this.#order("filename");
      while (!fileNames.advance()) yield;
      if (fileNames.value === null) return null;
      by = [...criteria.track.slice(0, 2), fileNames.value.ranks];
    }
    const ordering = yield* orderSteps(this.#tracks, by, this.#clock);
    return ordering === null ? null : { ranks: ordering.ranks(), order: ordering.order };
  }

  *#placeSteps(): Steps<Map<LibraryTrack, number>> {
    const places = new Map<LibraryTrack, number>();
    const tracks = this.#tracks;
    for (let from = 0; from < tracks.length; from += 8192) {
      placeRange(tracks, from, Math.min(from + 8192, tracks.length), places);
      if (this.#clock.timeUp()) yield;
    }
    return places;
  }

  /** The place in the set of each track of `list`; null when one is not in the set. */
  #itemsOf(list: readonly LibraryTrack[]): Int32Array | null {
    if (this.#last !== null && list === this.#last.list) return this.#last.items;
    const places = this.#now(this.#places);
    const items = new Int32Array(list.length);
    for (let position = 0; position < list.length; position += 1) {
      const item = places.get(list[position] as LibraryTrack);
      if (item === undefined) return null;
      items[position] = item;
    }
    return items;
  }
}

/** Notes the place of tracks `from` to `to` (the first one of a track given twice). */
function placeRange(tracks: readonly LibraryTrack[], from: number, to: number, places: Map<LibraryTrack, number>): void {
  for (let item = from; item < to; item += 1) {
    const track = tracks[item] as LibraryTrack;
    if (!places.has(track)) places.set(track, item);
  }
}

/**
 * A new list in which the track `movedId` stands where `targetId` stood:
 * moving down puts it just after the target, moving up just before it. An
 * unchanged copy when either id is missing or both are the same.
 */
export function moveTrack(tracks: readonly LibraryTrack[], movedId: string, targetId: string): LibraryTrack[] {
  const from = tracks.findIndex((track) => track.id === movedId);
  const to = tracks.findIndex((track) => track.id === targetId);
  const moved = tracks[from];
  const result = [...tracks];
  if (moved === undefined || to < 0 || from === to) return result;
  result.splice(from, 1);
  result.splice(to, 0, moved);
  return result;
}

export const positionMessage = "请输入 1–{count} 之间的整数序号。";
export const missingTrackMessage = "这首歌曲已不在列表中。";

/**
 * Moves the track `id` to the 1-based `position`. Throws an Error with the
 * position message (its {count} filled with the list length) unless the
 * position is a whole number from 1 to the length, then one with the
 * missing-track message when the track is gone.
 */
export function moveTrackToPosition(tracks: readonly LibraryTrack[], id: string, position: number): LibraryTrack[] {
  if (!Number.isInteger(position) || position < 1 || position > tracks.length) {
    throw new Error(positionMessage.replace("{count}", String(tracks.length)));
  }
  if (!tracks.some((track) => track.id === id)) throw new Error(missingTrackMessage);
  const target = tracks[position - 1] as LibraryTrack;
  return moveTrack(tracks, id, target.id);
}

/** The listed tracks whose id is selected, in list order. */
export function selectedTracks(tracks: readonly LibraryTrack[], selected: ReadonlySet<string>): LibraryTrack[] {
  return tracks.filter((track) => selected.has(track.id));
}

export { formatSize } from "../i18n/numbers";
