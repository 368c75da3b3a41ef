// Texts cut in the middle to fit a box, so that the parts that tell them
// apart (a drive's name and free space, a file name's number) stay whole.
// `fits` says whether a text fits; these rules only choose what to try.
// Pure functions.

const ellipsis = "…";

/** `chars` cut to `keep` characters with an ellipsis between: the first share of them from the start, the rest from the end. */
function cutChars(chars: readonly string[], keep: number, startShare: number): string {
  const head = Math.ceil(keep * startShare);
  const tail = keep - head;
  return chars.slice(0, head).join("") + ellipsis + (tail > 0 ? chars.slice(chars.length - tail).join("") : "");
}

/**
 * `build(part)` when it fits; else `build` of `part` cut in the middle to
 * the most whole characters with which it fits (`startShare` of them from
 * its start); `build("…")` when even that is too long.
 */
export function fitMiddle(part: string, build: (part: string) => string, fits: (text: string) => boolean, startShare = 0.5): string {
  const whole = build(part);
  if (fits(whole)) return whole;
  const chars = Array.from(part);
  let best = build(ellipsis);
  let low = 1;
  let high = chars.length - 1;
  while (low <= high) {
    const keep = Math.floor((low + high) / 2);
    const candidate = build(cutChars(chars, keep, startShare));
    if (fits(candidate)) {
      best = candidate;
      low = keep + 1;
    } else {
      high = keep - 1;
    }
  }
  return best;
}

// Below this many characters of the file name, the mark of its folders
// ("…/") is dropped to keep more of the name.
const shortestMarkedName = 12;

/** Where the last name of `path` begins after its separator (-1 without one). */
function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
}

/**
 * `path` as `build` puts it into a text that fits: whole, else with its
 * folders cut in the middle as little as needed, its last name always
 * whole ("…/USB" at the shortest); null when not even that fits. Gives the
 * path as fitted (not built).
 */
export function fitFolders(path: string, fits: (text: string) => boolean, build: (path: string) => string = (part) => part): string | null {
  const fitsBuilt = (text: string) => fits(build(text));
  if (fitsBuilt(path)) return path;
  const cut = lastSeparator(path);
  if (cut <= 0) return null;
  const name = path.slice(cut + 1);
  const fitted = fitMiddle(path.slice(0, cut), (folders) => folders + path.charAt(cut) + name, fitsBuilt);
  return fitsBuilt(fitted) ? fitted : null;
}

/**
 * A path that fits: whole, or with its folders cut in the middle
 * (`fitFolders`); else "…", the separator and the file name cut in the
 * middle, most of what stays taken from the start of the name, where its
 * number stands; in a box too narrow for that, the file name alone, cut the
 * same way.
 */
export function fitPath(path: string, fits: (text: string) => boolean): string {
  const whole = fitFolders(path, fits);
  if (whole !== null) return whole;
  const cut = lastSeparator(path);
  const name = path.slice(cut + 1);
  const cutName = (build: (part: string) => string) => fitMiddle(name, build, fits, 0.7);
  if (cut <= 0) return cutName((part) => part);
  const marked = cutName((part) => ellipsis + path.charAt(cut) + part);
  return Array.from(marked).length - 2 >= Math.min(shortestMarkedName, Array.from(name).length) && fits(marked)
    ? marked
    : cutName((part) => part);
}
