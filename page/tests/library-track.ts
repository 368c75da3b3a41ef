import type { LibraryTrack } from "../src/rules/records";

/** A scanned track for rule tests: `id` names the file unless the fields say otherwise. */
export function libraryTrack(id: string, fields: Partial<LibraryTrack> = {}): LibraryTrack {
  const fileName = fields.fileName ?? `${id}.mp3`;
  const relativePath = fields.relativePath ?? fileName;
  return {
    id,
    path: `/music/${relativePath}`,
    relativePath,
    fileName,
    extension: "mp3",
    sizeBytes: 1,
    title: null,
    artist: null,
    album: null,
    trackNumber: null,
    discNumber: null,
    durationSeconds: null,
    ...fields,
  };
}
