// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../src/rules/records";
import { libraryTrack as track } from "./library-track";
import {
  formatSize,
  moveTrack,
  moveTrackToPosition,
  selectedTracks,
  sortTracks,
} from "../src/rules/tracks";

const ids = (tracks: readonly LibraryTrack[]) => tracks.map((t) => t.id);

describe("sortTracks", () => {
  it("by file name: digit runs as numbers, case ignored, then relativePath, then the given order", () => {
    const tracks = [
      track("ten", { fileName: "Track 10.mp3" }),
      track("upper-b", { fileName: "ABC.mp3", relativePath: "b/ABC.mp3" }),
      track("two", { fileName: "Track 2.mp3" }),
      track("lower-a", { fileName: "abc.mp3", relativePath: "a/abc.mp3" }),
      track("same-1", { fileName: "x.mp3", relativePath: "x.mp3" }),
      track("same-2", { fileName: "X.mp3", relativePath: "X.mp3" }),
    ];
    expect(ids(sortTracks(tracks, "filename"))).toEqual(["lower-a", "upper-b", "two", "ten", "same-1", "same-2"]);
    expect(ids(sortTracks([...tracks].reverse(), "filename"))).toEqual([
      "lower-a", "upper-b", "two", "ten", "same-2", "same-1",
    ]);
  });

  it("an unknown key sorts by file name; manual keeps the order in a new list", () => {
    const tracks = [track("b"), track("a")];
    expect(ids(sortTracks(tracks, "artist"))).toEqual(["a", "b"]);
    const manual = sortTracks(tracks, "manual");
    expect(ids(manual)).toEqual(["b", "a"]);
    expect(manual).not.toBe(tracks);
  });

  it("by title: a null or empty title sorts by the file name among the titled tracks", () => {
    const tracks = [
      track("c", { title: "Cello" }),
      track("untitled", { fileName: "Bass.mp3", title: null }),
      track("empty", { fileName: "Drum.mp3", title: "" }),
      track("a", { fileName: "zzz.mp3", title: "Alto" }),
    ];
    expect(ids(sortTracks(tracks, "title"))).toEqual(["a", "untitled", "c", "empty"]);
  });

  it("by track: a missing disc counts as 1, a missing number follows the numbered ones of its disc", () => {
    const tracks = [
      track("d2-t1", { discNumber: 2, trackNumber: 1 }),
      track("none-b", { fileName: "b.mp3" }),
      track("d1-t2", { discNumber: 1, trackNumber: 2 }),
      track("none-a", { fileName: "a.mp3" }),
      track("t1", { trackNumber: 1 }),
      track("d0", { discNumber: 0, trackNumber: 9 }),
      track("d1-none", { discNumber: 1, fileName: "0.mp3" }),
    ];
    expect(ids(sortTracks(tracks, "track"))).toEqual(["d0", "t1", "d1-t2", "d1-none", "none-a", "none-b", "d2-t1"]);
  });

  it("never changes the given list", () => {
    const tracks = Object.freeze([track("b"), track("a")]);
    expect(ids(sortTracks(tracks, "filename"))).toEqual(["a", "b"]);
    expect(ids(tracks)).toEqual(["b", "a"]);
  });
});

describe("moves", () => {
  const abcd = Object.freeze(["A", "B", "C", "D"].map((id) => track(id)));

  it.each([
    ["down onto a later track", "A", "C", ["B", "C", "A", "D"]],
    ["up onto an earlier track", "D", "B", ["A", "D", "B", "C"]],
    ["onto the neighbour below", "B", "C", ["A", "C", "B", "D"]],
    ["onto itself", "B", "B", ["A", "B", "C", "D"]],
    ["onto an id not in the list", "A", "Z", ["A", "B", "C", "D"]],
    ["an id not in the list", "Z", "A", ["A", "B", "C", "D"]],
  ])("moveTrack %s", (_, moved, target, expected) => {
    const result = moveTrack(abcd, moved, target);
    expect(ids(result)).toEqual(expected);
    expect(result).not.toBe(abcd);
  });

  it.each([
    ["first to last", "A", 4, ["B", "C", "D", "A"]],
    ["last to first", "D", 1, ["D", "A", "B", "C"]],
    ["to its own place", "C", 3, ["A", "B", "C", "D"]],
  ])("moveTrackToPosition %s", (_, id, position, expected) => {
    expect(ids(moveTrackToPosition(abcd, id, position))).toEqual(expected);
  });

  it.each([0, 5, 2.5, Number.NaN, Number.POSITIVE_INFINITY, -1])("moveTrackToPosition refuses position %s", (position) => {
    expect(() => moveTrackToPosition(abcd, "A", position)).toThrow(new Error("请输入 1–4 之间的整数序号。"));
  });

  it("checks the position before the track, then refuses a track that is gone", () => {
    expect(() => moveTrackToPosition(abcd, "Z", 9)).toThrow("请输入 1–4 之间的整数序号。");
    expect(() => moveTrackToPosition(abcd, "Z", 2)).toThrow(new Error("这首歌曲已不在列表中。"));
    expect(() => moveTrackToPosition([], "A", 1)).toThrow("请输入 1–0 之间的整数序号。");
  });

  it("selectedTracks keeps list order", () => {
    expect(ids(selectedTracks(abcd, new Set(["D", "B", "Z"])))).toEqual(["B", "D"]);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [Number.NaN, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1024 ** 3, "1.0 GB"],
    [1024 ** 4, "1.0 TB"],
    [5 * 1024 ** 5, "5120.0 TB"],
  ])("%s bytes is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
