// @vitest-environment node
// Labels and names cut in the middle to fit their box, measured here in
// characters (a box of `n` fits texts of at most n characters).
import { describe, expect, it } from "vitest";
import { fitFolders, fitMiddle, fitPath } from "../src/rules/fit";
import { pathBelow } from "../src/rules/names";

const room = (n: number) => (text: string) => Array.from(text).length <= n;

describe("fitMiddle", () => {
  const label = (path: string) => `STICKEX (${path}) · 3,0 GB free`;

  it.each([
    ["a label that fits stays whole", 60, "STICKEX (/media/you/STICK-EX) · 3,0 GB free"],
    ["a narrow box cuts only the path, in its middle", 36, "STICKEX (/media…CK-EX) · 3,0 GB free"],
    ["a box too narrow for any path keeps an ellipsis for it", 10, "STICKEX (…) · 3,0 GB free"],
  ])("%s", (_, width, expected) => {
    expect(fitMiddle("/media/you/STICK-EX", label, room(width))).toBe(expected);
  });

  it("never splits a character outside the Basic Multilingual Plane", () => {
    const shown = fitMiddle("😀😀😀😀😀😀", (part) => part, room(4));
    expect(shown).toBe("😀😀…😀");
  });
});

describe("fitFolders", () => {
  // A drive's label: its name and free space stay whole, and so does the last name of its path.
  const label = (path: string) => `STICKFAT (${path}) · 67.9 MB free`;
  it.each([
    ["whole where it fits", 60, "/media/someone/STICKFAT"],
    ["its folders cut in the middle as little as needed", 43, "/med…one/STICKFAT"],
    ["down to the mark of its folders", 36, "…/STICKFAT"],
    ["none where not even that fits", 35, null],
  ])("%s", (_, width, expected) => {
    expect(fitFolders("/media/someone/STICKFAT", room(width), label)).toBe(expected);
  });

  it("gives none for a path without folders that does not fit", () => {
    expect(fitFolders("STICKFAT", room(4))).toBeNull();
  });
});

describe("fitPath", () => {
  const path = "Album/Disc 2/000012_JVX_A very long song title.mp3";
  const name = "000012_JVX_A very long song title.mp3";

  it.each([
    ["whole where it fits", path, 60, path],
    ["its folders cut first", path, 45, "Alb…c 2/000012_JVX_A very long song title.mp3"],
    ["then the name cut, its start kept", path, 24, "…/000012_JVX_A ve…le.mp3"],
    ["a bare name cut the same way", name, 16, "000012_JVX_….mp3"],
    ["a box too narrow for the folder mark too shows the name alone", path, 12, "000012_J…mp3"],
  ])("%s", (_, input, width, expected) => {
    const shown = fitPath(input, room(width));
    expect(shown).toBe(expected);
    expect(Array.from(shown).length).toBeLessThanOrEqual(width);
  });

  it("keeps a Windows path's separator", () => {
    expect(fitPath("Album\\Disc 2\\000003_JVX_Song.mp3", room(24))).toBe("Al…2\\000003_JVX_Song.mp3");
  });
});

describe("pathBelow", () => {
  it.each([
    ["a file below the folder", "/media/USB", "/media/USB/Album/a.mp3", "Album/a.mp3"],
    ["a drive root ending in its separator", "E:\\", "E:\\Album\\a.mp3", "Album\\a.mp3"],
    ["a sibling folder that shares the start", "/media/USB", "/media/USB2/a.mp3", "/media/USB2/a.mp3"],
    ["the folder itself", "/media/USB", "/media/USB", "/media/USB"],
    ["no folder", "", "/media/USB/a.mp3", "/media/USB/a.mp3"],
  ])("%s", (_, root, path, expected) => {
    expect(pathBelow(root, path)).toBe(expected);
  });
});
