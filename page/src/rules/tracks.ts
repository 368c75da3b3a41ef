// Order of the track list, moves by drag, arrow or typed position, the
// selection in list order, and the size text shown everywhere. Every
// operation returns a new list and leaves the given one as it was.

import type { LibraryTrack } from "./records";

export type SortKey = "filename" | "title" | "track" | "manual";

/**
 * The one collator of every sort: zh-CN collation whatever the interface
 * language, digit runs compared as numbers ("2" before "10"), base strength
 * (case and accents ignored). Built once; sorts reach 100,000 tracks.
 */
export const trackCollator = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

// Tracks without a track number follow every numbered track of their disc.
const missingTrackNumber = Number.MAX_SAFE_INTEGER;

type Comparison = (a: LibraryTrack, b: LibraryTrack) => number;

const byText =
  (text: (track: LibraryTrack) => string): Comparison =>
  (a, b) =>
    trackCollator.compare(text(a), text(b));

const byNumber =
  (value: (track: LibraryTrack) => number): Comparison =>
  (a, b) =>
    value(a) - value(b);

function inTurn(...comparisons: Comparison[]): Comparison {
  return (a, b) => {
    for (const compare of comparisons) {
      const result = compare(a, b);
      if (result !== 0) return result;
    }
    return 0;
  };
}

const byFileName = byText((track) => track.fileName);
const byRelativePath = byText((track) => track.relativePath);

const orders: Readonly<Record<Exclude<SortKey, "manual">, Comparison>> = {
  filename: inTurn(byFileName, byRelativePath),
  title: inTurn(
    byText((track) => (typeof track.title === "string" && track.title !== "" ? track.title : track.fileName)),
    byRelativePath,
  ),
  track: inTurn(
    byNumber((track) => track.discNumber ?? 1),
    byNumber((track) => track.trackNumber ?? missingTrackNumber),
    byFileName,
    byRelativePath,
  ),
};

/**
 * A new list in the order of `key`: "manual" keeps the given order, any key
 * but "title" and "track" sorts by file name. Stable: tracks equal on every
 * criterion keep their relative order.
 */
export function sortTracks(tracks: readonly LibraryTrack[], key: string): LibraryTrack[] {
  if (key === "manual") return [...tracks];
  const compare = key === "title" || key === "track" ? orders[key] : orders.filename;
  return [...tracks].sort(compare);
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

const sizeUnits = ["B", "KB", "MB", "GB", "TB"] as const;

/**
 * The size in the largest unit not above it (TB at most): "1023 B",
 * "1.5 KB", "1.0 MB"; "0 B" for zero, negative and non-finite values.
 */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  // Dividing in steps rather than through logarithms keeps exact powers of
  // 1024 in their own unit whatever the rounding of Math.log.
  let exponent = 0;
  let value = bytes;
  while (value >= 1024 && exponent < sizeUnits.length - 1) {
    value /= 1024;
    exponent += 1;
  }
  const amount = exponent === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${amount} ${sizeUnits[exponent]}`;
}
