// The open-source notices of the About page, generated when the page is
// built (tools/notices-plugin.ts) and kept out of the main script in two
// modules of their own: a small list of the components, which the page
// fetches when the notices are opened, and their licence texts (about a
// megabyte), fetched when the person first opens one component's text.

import type { InjectionKey } from "vue";

/** One component of the build, as the notices list it. */
export interface NoticeComponent {
  name: string;
  version: string;
  /** What it is to this build: an npm package's declared licence, or the libraries a Debian package provides. */
  summary: string;
  /** Where each of its licence texts was read, and the text's index in `NoticeTexts`. */
  files: readonly { name: string; text: number }[];
}

/** The components of one kind (npm packages of the page, Debian packages of the program). */
export interface NoticeGroup {
  title: string;
  /** Said in place of the list when the group could not be listed; otherwise null. */
  note: string | null;
  components: readonly NoticeComponent[];
}

/** The list of the notices: an opening sentence and the groups of components. */
export interface OpenSourceNotices {
  intro: string;
  groups: readonly NoticeGroup[];
}

/** The distinct licence texts; components that share a text refer to one entry. */
export type NoticeTexts = readonly string[];

export interface NoticesLoader {
  list: () => Promise<OpenSourceNotices>;
  texts: () => Promise<NoticeTexts>;
}

/**
 * Loads the list and the texts. Each rejects when its module cannot be
 * loaded (the caller offers to try again); a later call loads it anew.
 */
export const openSourceNoticesLoader: NoticesLoader = {
  list: async () => (await import("virtual:open-source-notices")).default,
  texts: async () => (await import("virtual:open-source-notice-texts")).default,
};

/** Lets tests hand the About page a loader of their own. */
export const noticesLoaderKey: InjectionKey<NoticesLoader> = Symbol("notices loader");

/** Lines per piece of a shown licence text (see `textPieces`). */
const linesPerPiece = 40;

/**
 * A licence text cut into pieces of at most `linesPerPiece` lines, each but
 * the last ending with its line break, so that the pieces joined give the
 * text back. The page lays out only the pieces near the view (the longest
 * text has about 5,000 lines), so a text shows at once.
 */
export function textPieces(text: string): { text: string; lines: number }[] {
  const lines = text.split("\n");
  const pieces: { text: string; lines: number }[] = [];
  for (let start = 0; start < lines.length; start += linesPerPiece) {
    const part = lines.slice(start, start + linesPerPiece);
    const last = start + linesPerPiece >= lines.length;
    pieces.push({ text: part.join("\n") + (last ? "" : "\n"), lines: part.length });
  }
  return pieces;
}
