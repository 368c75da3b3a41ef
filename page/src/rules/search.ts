// The search filter of the track list. A track matches when its file name,
// title, artist, album or relative path, lower-cased by the rules of the
// page's language, contains the trimmed query lower-cased the same way.
// Each track gets one folded key, made once per language and kept with the
// track; a filter works through its list in slices, and a query that
// contains the one before it filters only that one's matches.

import type { LibraryTrack } from "./records";

/** One row of the list: a track and its index in the full list. */
export interface VisibleRow {
  track: LibraryTrack;
  index: number;
}

// Of all languages only Turkish, Azerbaijani (dotted and dotless i) and
// Lithuanian (a dot kept over i before accents) lower-case otherwise than
// the default rules; for every other language the default lower-casing
// gives the same text, many times faster.
const ownLowerCase = /^(tr|az|lt)(-|$)/i;

/** Lower-casing by the rules of `locale`. */
export function lowerCasing(locale: string): (text: string) => string {
  if (!ownLowerCase.test(locale)) return (text) => text.toLowerCase();
  return (text) => {
    try {
      return text.toLocaleLowerCase(locale);
    } catch {
      return text.toLowerCase();
    }
  };
}

// The fields of a key stand apart by a line break, which no query typed
// into the field holds; a query that does hold one is tested field by field.
const separator = "\n";

function fields(track: LibraryTrack): string[] {
  return [track.fileName, track.title, track.artist, track.album, track.relativePath].filter(
    (text): text is string => typeof text === "string",
  );
}

/** The folded search keys of tracks in one language, made on demand and kept. */
export class SearchKeys {
  readonly lower: (text: string) => string;
  private readonly keys = new WeakMap<LibraryTrack, string>();

  constructor(readonly locale: string) {
    this.lower = lowerCasing(locale);
  }

  /** The query as the keys are compared with it: trimmed and lower-cased ("" matches every track). */
  needle(query: string): string {
    return this.lower(query.trim());
  }

  /** Whether `track` matches `needle` (a folded query). */
  matches(track: LibraryTrack, needle: string): boolean {
    if (needle.includes(separator)) return fields(track).some((text) => this.lower(text).includes(needle));
    return this.keyOf(track).includes(needle);
  }

  /**
   * Makes the keys of `tracks` from index `start` on until `timeUp()` says
   * the time is up; gives the index to go on from (tracks.length when done).
   */
  prepare(tracks: readonly LibraryTrack[], start: number, timeUp: () => boolean): number {
    let next = start;
    while (next < tracks.length) {
      this.keyOf(tracks[next]!);
      next += 1;
      if (next % 256 === 0 && timeUp()) break;
    }
    return next;
  }

  private keyOf(track: LibraryTrack): string {
    let key = this.keys.get(track);
    if (key === undefined) {
      // Lower-casing the joined fields gives the joined lower-cased fields:
      // the separator ends every context that a casing rule looks at.
      key = this.lower(fields(track).join(separator));
      this.keys.set(track, key);
    }
    return key;
  }
}

/**
 * One filter of a list by a folded query, worked through in slices. It
 * goes through `from` (the rows of an earlier filter of the same list by a
 * query that this one contains) where given, else through the whole list.
 */
export class SearchRun {
  readonly rows: VisibleRow[] = [];
  private next = 0;

  constructor(
    readonly tracks: readonly LibraryTrack[],
    readonly needle: string,
    readonly keys: SearchKeys,
    private readonly from: readonly VisibleRow[] | null = null,
  ) {}

  get done(): boolean {
    return this.next >= (this.from?.length ?? this.tracks.length);
  }

  /** Goes on until the filter is done or `timeUp()` says the time is up; true when done. */
  step(timeUp: () => boolean): boolean {
    const { keys, needle, rows, from, tracks } = this;
    const end = from?.length ?? tracks.length;
    while (this.next < end) {
      const row = from !== null ? from[this.next]! : { track: tracks[this.next]!, index: this.next };
      if (needle === "" || keys.matches(row.track, needle)) rows.push(row);
      this.next += 1;
      if (this.next % 256 === 0 && timeUp()) break;
    }
    return this.done;
  }
}
