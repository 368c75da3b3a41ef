// The search filter of the library's list, kept live at 100,000 tracks.
// Every track gets one folded key, made while the page is idle after a scan
// or when a filter first needs it. The list shows the rows of the last
// finished filter: a changed search text is filtered in slices between
// frames, so that the typed letter paints at once, while a change of the
// tracks themselves (a move, a sort, a scan) is filtered at once, as a
// moved row's place must show with the move. Finished filters of the list
// are kept as a chain, each query containing the one before, so that a
// longer query filters only the matches of the shorter one and a Backspace
// goes back to one.

import { computed, shallowRef, watch, type ComputedRef } from "vue";
import type { LibraryTrack } from "../rules/records";
import { SearchKeys, SearchRun, type VisibleRow } from "../rules/search";
import { idleAfterFrame, sliceMilliseconds } from "./slices";
import type { RootState } from "./state";
import { currentLocale } from "./texts";

// Finished filters kept for going back to a shorter query (a Backspace).
const keptFilters = 32;
// The slice that runs with a typed key, before its letter is drawn: short,
// so that the letter is not held up, and long enough for a short list.
const typedSliceMilliseconds = 4;

export interface TrackSearch {
  /**
   * The rows that match the search text now. Reading it finishes a filter
   * under way at once, and the list then shows its rows.
   */
  readonly visibleRows: { readonly value: readonly VisibleRow[] };
  /** The rows the list shows: those of the last finished filter. */
  readonly shownRows: ComputedRef<readonly VisibleRow[]>;
  /** A changed search text is being filtered; the list still shows the rows of the text before. */
  readonly searching: ComputedRef<boolean>;
  /**
   * Makes search keys of `tracks` (the scan's) ahead of any search, going on
   * where the last call stopped, until `timeUp()` says the time is up; true
   * once every track has its key.
   */
  prepareKeys(tracks: readonly LibraryTrack[], timeUp: () => boolean): boolean;
  /** Lets go of every filter and key of the tracks so far, for a list that replaces them. */
  forget(): void;
}

/** The search over `state.tracks` by `state.searchText`; `onDispose` takes the clean-up. */
export function trackSearch(state: RootState, onDispose: (undo: () => void) => void): TrackSearch {
  let keys = new SearchKeys(currentLocale());
  let filters: SearchRun[] = [];
  let filtering: { run: SearchRun; cancel: () => void } | null = null;
  const shownNeedle = shallowRef("");
  /** How far the keys of a list have been made ahead. */
  let made: { tracks: readonly LibraryTrack[]; keys: SearchKeys; next: number } = { tracks: [], keys, next: 0 };

  const keysNow = () => {
    const locale = currentLocale();
    if (keys.locale !== locale) {
      keys = new SearchKeys(locale);
      filters = [];
    }
    return keys;
  };
  const stopFiltering = () => {
    filtering?.cancel();
    filtering = null;
  };
  onDispose(stopFiltering);

  /** The filter of `tracks` by `needle`: finished, under way, or new. */
  const filterOf = (tracks: readonly LibraryTrack[], needle: string): SearchRun => {
    const current = keysNow();
    if (filtering !== null && filtering.run.tracks === tracks && filtering.run.needle === needle) return filtering.run;
    if (filters[0] !== undefined && filters[0].tracks !== tracks) filters = [];
    while (filters.length > 0 && !needle.includes(filters[filters.length - 1]!.needle)) filters.pop();
    const base = filters[filters.length - 1];
    if (base?.needle === needle) return base;
    return new SearchRun(tracks, needle, current, base?.rows ?? null);
  };
  // The chain holds filters of one list with the keys of one language only.
  const finished = (run: SearchRun) => {
    if (filters[filters.length - 1] === run || run.keys !== keys) return;
    if (filters[0] !== undefined && filters[0].tracks !== run.tracks) filters = [];
    filters.push(run);
    if (filters.length > keptFilters) filters.shift();
  };
  const finishNow = (run: SearchRun) => {
    run.step(() => false);
    finished(run);
    return run;
  };

  const shownRows = computed(() => finishNow(filterOf(state.tracks, shownNeedle.value)).rows);
  const wantedNeedle = computed(() => keysNow().needle(state.searchText));
  const searching = computed(() => wantedNeedle.value !== shownNeedle.value);

  // An emptied search shows every row at once (a new scan empties it too,
  // and must not be filtered by the text before). Otherwise a short slice
  // runs at once, which finishes a short list; the next ones follow after
  // frames, and a slice that finds the list or the text changed starts over.
  const filterInSlices = () => {
    stopFiltering();
    if (wantedNeedle.value === "") shownNeedle.value = "";
    if (!searching.value) return;
    const run = filterOf(state.tracks, wantedNeedle.value);
    const slice = (milliseconds: number) => {
      if (filtering?.run !== run) return;
      if (run.tracks !== state.tracks || run.needle !== wantedNeedle.value) {
        filterInSlices();
        return;
      }
      const end = performance.now() + milliseconds;
      if (run.step(() => performance.now() >= end)) {
        filtering = null;
        finished(run);
        shownNeedle.value = run.needle;
      } else filtering.cancel = idleAfterFrame(() => slice(sliceMilliseconds));
    };
    filtering = { run, cancel: () => {} };
    slice(typedSliceMilliseconds);
  };
  watch(wantedNeedle, filterInSlices);

  return {
    visibleRows: {
      get value(): readonly VisibleRow[] {
        const run = finishNow(filterOf(state.tracks, wantedNeedle.value));
        stopFiltering();
        shownNeedle.value = run.needle;
        return run.rows;
      },
    },
    shownRows,
    searching,
    prepareKeys(tracks, timeUp) {
      const current = keysNow();
      if (made.tracks !== tracks || made.keys !== current) made = { tracks, keys: current, next: 0 };
      made.next = current.prepare(tracks, made.next, timeUp);
      return made.next >= tracks.length;
    },
    forget() {
      stopFiltering();
      filters = [];
      keys = new SearchKeys(currentLocale());
      made = { tracks: [], keys, next: 0 };
    },
  };
}
