// Name rules the page applies before it sends a command: the check of a new
// folder name, the reserved Windows device names, the numbered prefix and its
// stripping, the example output name of a copy, and the display forms of
// native paths. They mirror the copy core's own rules, which still decide
// when it really copies; a JavaScript string's length is its UTF-16 length,
// the unit of every limit here. Pure functions.

import type { LibraryTrack } from "./records";

const maxFolderNameUnits = 100;
const maxOutputNameUnits = 220;
const defaultStem = "Track";

// Case-blind in ASCII only, like the native rules: the i flag without u never
// folds a non-ASCII letter onto an ASCII one, so "conın$" (dotless i) is not
// CONIN$, although String.prototype.toUpperCase would make it so.
const reservedBase = /^(?:con|prn|aux|nul|conin\$|conout\$|com[1-9¹²³]|lpt[1-9¹²³])$/i;
// The nine characters Windows forbids and every control character (Cc:
// U+0000-U+001F, U+007F-U+009F).
const forbiddenChar = /[<>:"/\\|?*\p{Cc}]/u;
const forbiddenChars = /[<>:"/\\|?*\p{Cc}]/gu;
const numberedPrefix = /^[0-9]{6}_jvx_/i;
const legacyPrefix = /^jvx_[0-9]{6}_xvj_/i;

export const folderNameMessages = {
  empty: "请为新文件夹命名。",
  trailing: "文件夹名称不能以空格或句点结尾。",
  forbidden: "名称不能包含路径、斜杠或 Windows 不支持的字符。",
  reserved: "此名称由 Windows 保留，请换一个名称。",
  tooLong: "文件夹名称请控制在 100 个字符以内（部分符号占两个字符）。",
} as const;

function baseOf(name: string): string {
  const dot = name.indexOf(".");
  return dot < 0 ? name : name.slice(0, dot);
}

/**
 * True when the name is a reserved device name or begins with one followed
 * directly by a period (CON, com1, lpt1.tar.gz); "CONSOLE", "con .txt" and
 * "com0" are not reserved.
 */
export function isReservedDeviceName(name: string): boolean {
  return reservedBase.test(baseOf(name));
}

// Windows opens "CON .txt" as the console too: trailing spaces of the base do
// not save a name that is really written. The copy core refuses such folder
// names and prefixes such stems, so the page does the same.
function hasReservedBase(name: string): boolean {
  return reservedBase.test(baseOf(name).replace(/ +$/, ""));
}

/** "" when the typed name is acceptable for a new folder, else the message of the first broken rule. */
export function checkFolderName(name: string): string {
  if (name.trim() === "") return folderNameMessages.empty;
  if (name.endsWith(" ") || name.endsWith(".")) return folderNameMessages.trailing;
  if (forbiddenChar.test(name)) return folderNameMessages.forbidden;
  if (hasReservedBase(name)) return folderNameMessages.reserved;
  if (name.length > maxFolderNameUnits) return folderNameMessages.tooLong;
  return "";
}

/**
 * The name without its leading numbered prefixes ("000001_JVX_" and
 * "jvx_000001_xvj_", letters in any case), removed over and over; a prefix
 * is removed only when something follows it, so the result is never empty
 * unless the input was.
 */
export function stripNumberPrefixes(name: string): string {
  let rest = name;
  for (;;) {
    const prefix = numberedPrefix.exec(rest) ?? legacyPrefix.exec(rest);
    if (prefix === null || prefix[0].length >= rest.length) return rest;
    rest = rest.slice(prefix[0].length);
  }
}

/** The numbered prefix of a 1-based position: six digits or more, then "_JVX_". */
function numberPrefix(position: number): string {
  return `${String(position).padStart(6, "0")}_JVX_`;
}

/** The prefix of position index + 1, then the name without its old prefixes. */
export function numberedName(fileName: string, index: number): string {
  return numberPrefix(index + 1) + stripNumberPrefixes(fileName);
}

/** The leading whole characters of `text` whose UTF-16 length fits `room`; a surrogate pair is never split. */
function cutToUnits(text: string, room: number): string {
  let out = "";
  for (const char of text) {
    if (out.length + char.length > room) break;
    out += char;
  }
  return out;
}

/**
 * The name the copy will give `track` at the 0-based `index`: old prefixes
 * stripped and the new one put in front when numbering is on, forbidden
 * characters in the stem replaced by "_", trailing spaces and periods
 * dropped ("Track" when nothing is left), "_" before a reserved stem, the
 * extension lower-cased, and the stem cut so that the whole name is at most
 * 220 UTF-16 units.
 */
export function previewOutputName(track: Pick<LibraryTrack, "fileName">, index: number, numbering: boolean): string {
  const base = numbering ? stripNumberPrefixes(track.fileName) : track.fileName;
  const dot = base.lastIndexOf(".");
  const extension = dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
  let stem = (dot > 0 ? base.slice(0, dot) : base).replace(forbiddenChars, "_").replace(/[ .]+$/, "");
  if (stem === "") stem = defaultStem;
  if (hasReservedBase(stem)) stem = `_${stem}`;

  const prefix = numbering ? numberPrefix(index + 1) : "";
  const suffix = extension === "" ? "" : `.${extension}`;
  const room = Math.max(0, maxOutputNameUnits - prefix.length - suffix.length);
  return prefix + cutToUnits(stem, room) + suffix;
}

/** The display form of a native path or message: verbatim prefixes removed wherever they stand. */
export function cleanPath(text: string): string {
  return text.replace(/\\\\\?\\UNC\\/gi, "\\\\").replaceAll("\\\\?\\", "");
}

/**
 * The relative path of `track` with the separator of the system it was
 * found on (the one its full path uses); native code stores it joined with
 * "\\" everywhere.
 */
export function shownRelativePath(track: Pick<LibraryTrack, "path" | "relativePath">): string {
  return track.path.includes("\\") ? track.relativePath : track.relativePath.replaceAll("\\", "/");
}

/**
 * `path` relative to the folder `root` ("Album/01 Song.mp3" below
 * "/media/USB"), or `path` unchanged when it is not below it. Either
 * separator counts; a root that ends in one (E:\) is used as it stands.
 */
export function pathBelow(root: string, path: string): string {
  if (root === "" || !path.startsWith(root)) return path;
  if (/[\\/]$/.test(root)) return path.length > root.length ? path.slice(root.length) : path;
  const separator = path.charAt(root.length);
  return (separator === "/" || separator === "\\") && path.length > root.length + 1 ? path.slice(root.length + 1) : path;
}
