import { afterEach, describe, expect, it, vi } from "vitest";
import { demoTracks, durationText } from "../src/app/library";
import { nextTick } from "vue";
import { TrackOrders } from "../src/rules/tracks";
import { SearchKeys } from "../src/rules/search";
import { switchLocale } from "../src/app/texts";
import type { LibraryScan } from "../src/rules/records";
import { FakeHost, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
  vi.useRealTimers();
});

const names = (tracks: readonly { fileName: string }[]) => tracks.map((track) => track.fileName);

function scanOf(ids: string[], warnings: string[] = []): LibraryScan {
  return { rootPath: "/music", tracks: ids.map((id) => libraryTrack(id)), skippedMetadata: 0, warnings };
}

/** A page whose folder dialog answers /music and whose scan answers `scan`. */
function libraryPage(scan: LibraryScan | "hold" = scanOf(["c", "a", "b", "d"])) {
  const host = new FakeHost();
  host.answers.set("pickFolder", "/music");
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("identify_device", null);
  const page = pageOn(host);
  stop = page.stop;
  return { host, page, state: page.root.state, library: page.library };
}

describe("choosing and scanning a folder", () => {
  it("sends the scan and the status in parallel and lists the tracks by file name, all selected", async () => {
    const { host, state, library } = libraryPage(scanOf(["c", "a", "b"], ["读取 \\\\?\\E:\\x.mp3 失败：gone"]));
    await library.chooseSourceFolder();
    await settle();
    expect(host.names().slice(0, 3)).toEqual(["pickFolder", "scan_library", "get_maintenance_status"]);
    expect(host.callsOf("pickFolder")[0]?.args).toEqual({ title: "Choose USB or music folder" });
    expect(names(state.tracks)).toEqual(["a.mp3", "b.mp3", "c.mp3"]);
    expect(state.selectedIds).toEqual(new Set(["a", "b", "c"]));
    expect(state.scanResult?.warnings).toEqual(["读取 E:\\x.mp3 失败：gone"]);
    expect(state.maintenanceStatus?.state).toBe("none");
  });

  it("counts the seconds of a running scan and stops with it", async () => {
    vi.useFakeTimers();
    const { host, state, library } = libraryPage("hold");
    const choosing = library.chooseSourceFolder();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(state.scanning).toBe(true);
    expect(state.secondsWaited).toBe(3);
    host.release("scan_library", scanOf(["a"]));
    await choosing;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(state.scanning).toBe(false);
    expect(state.secondsWaited).toBe(3);
  });

  it("works out the other orders of a large scan in slices, one to a frame", async () => {
    // As in WebKitGTK: no idle callbacks, so each slice must wait for a frame.
    vi.stubGlobal("requestIdleCallback", undefined);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    const prepare = vi.spyOn(TrackOrders.prototype, "prepare");
    const ids = Array.from({ length: 3_000 }, (_, k) => `t${(k * 7919) % 3_000}`);
    const { state, library } = libraryPage(scanOf(ids));
    await library.chooseSourceFolder();
    expect(state.tracks).toHaveLength(3_000);
    expect(prepare).not.toHaveBeenCalled();
    // Every look at the clock finds a slice's time up, so the work is far
    // from done after 100 ms, while a chain of slices without frames between
    // them would have run it all.
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += 100));
    await vi.advanceTimersByTimeAsync(100);
    expect(prepare.mock.calls.length).toBeGreaterThanOrEqual(3);
    expect(prepare.mock.calls.length).toBeLessThanOrEqual(7);
    expect(prepare.mock.results.every((result) => result.value === false)).toBe(true);
    vi.unstubAllGlobals();
  });

  it("a cancelled dialog changes nothing but the cleared notice", async () => {
    const { host, page, state, library } = libraryPage();
    await library.chooseSourceFolder();
    await settle();
    page.root.notice.set("old notice");
    host.answers.set("pickFolder", null);
    await library.chooseSourceFolder();
    expect(state.sourceFolder).toBe("/music");
    expect(state.tracks).toHaveLength(4);
    expect(page.root.notice.text).toBe("");
    expect(host.callsOf("scan_library")).toHaveLength(1);
  });

  it("a failed scan shows its translated reason and leaves the list empty", async () => {
    const { host, state, library } = libraryPage();
    host.answers.set("scan_library", () => Promise.reject("请选择文件夹：\\\\?\\E:\\a.mp3"));
    await library.chooseSourceFolder();
    expect(typeof state.scanError === "function" && state.scanError()).toBe("Scan incomplete: Choose a folder: E:\\a.mp3");
    expect(state.tracks).toEqual([]);
    expect(state.scanning).toBe(false);
  });

  it("a new scan of the same folder resets order, search and selection", async () => {
    const { state, library } = libraryPage();
    await library.chooseSourceFolder();
    library.applyOrderKey("manual");
    library.moveById("d", "a");
    state.searchText = "b";
    library.clearSelection();
    await library.scanSource("/music");
    expect(state.orderKey).toBe("filename");
    expect(state.searchText).toBe("");
    expect(names(state.tracks)).toEqual(["a.mp3", "b.mp3", "c.mp3", "d.mp3"]);
    expect(state.selectedIds.size).toBe(4);
  });
});

describe("arranging", () => {
  async function loaded() {
    const context = libraryPage();
    await context.library.chooseSourceFolder();
    return context;
  }

  it("typing the own position changes nothing and shows no notice", async () => {
    const { state, library } = await loaded();
    expect(library.commitPosition("b", " 2 ")).toBe(2);
    expect(state.orderKey).toBe("filename");
    expect(state.orderNotice).toBe("");
  });

  it.each(["0", "5", "2a", "", "1.5", "-1"])("typing %j is refused: the field shows the old position and the reason", async (typed) => {
    const { state, library } = await loaded();
    expect(library.commitPosition("b", typed)).toBe(2);
    expect(names(state.tracks)).toEqual(["a.mp3", "b.mp3", "c.mp3", "d.mp3"]);
    expect(typeof state.orderNotice === "function" && state.orderNotice()).toBe("Enter a whole-number position from 1 to 4.");
  });

  it("a typed position on a filtered list counts in the whole list", async () => {
    const { state, library } = await loaded();
    state.searchText = "D";
    expect(library.visibleRows.value.map((row) => row.index)).toEqual([3]);
    expect(library.commitPosition("d", "1")).toBe(1);
    expect(names(state.tracks)).toEqual(["d.mp3", "a.mp3", "b.mp3", "c.mp3"]);
    expect(state.orderKey).toBe("manual");
    expect(typeof state.orderNotice === "function" && state.orderNotice()).toBe(
      "Moved to position 1. Other tracks shifted automatically.",
    );
  });

  it("the up arrow of a visible row moves it past a hidden track", async () => {
    const { state, library } = await loaded();
    state.searchText = "c";
    const [row] = library.visibleRows.value;
    library.moveByArrow(row!.index, -1);
    expect(names(state.tracks)).toEqual(["a.mp3", "c.mp3", "b.mp3", "d.mp3"]);
  });

  it("dropping a row onto itself keeps the order but makes it manual", async () => {
    const { state, library } = await loaded();
    library.moveById("b", "b");
    expect(names(state.tracks)).toEqual(["a.mp3", "b.mp3", "c.mp3", "d.mp3"]);
    expect(state.orderKey).toBe("manual");
  });

  it("choosing manual keeps the current order", async () => {
    const { state, library } = await loaded();
    library.moveById("d", "a");
    library.applyOrderKey("manual");
    expect(names(state.tracks)).toEqual(["d.mp3", "a.mp3", "b.mp3", "c.mp3"]);
  });

  it("selecting the visible rows leaves hidden tracks as they were", async () => {
    const { state, library } = await loaded();
    library.toggleTrack("a");
    state.searchText = "b";
    library.toggleVisible();
    expect(state.selectedIds).toEqual(new Set(["c", "d"]));
    state.searchText = "";
    library.toggleVisible();
    expect(state.selectedIds).toEqual(new Set(["a", "b", "c", "d"]));
  });

  it("shows the incomplete-tags count for the tag orders", async () => {
    const { state, library } = libraryPage({
      rootPath: "/music",
      tracks: [libraryTrack("a", { title: "A", trackNumber: 1 }), libraryTrack("b", { title: "B" }), libraryTrack("c")],
      skippedMetadata: 0,
      warnings: [],
    });
    await library.chooseSourceFolder();
    expect(library.incompleteTags.value).toBe(2);
    library.applyOrderKey("track");
    expect(state.orderKey).toBe("track");
  });

  it("scrolls the list by 18 px while a drag is within 48 px of its edges", async () => {
    const { state, library } = await loaded();
    const wrap = document.createElement("div");
    wrap.className = "track-table-wrap";
    const row = document.createElement("tr");
    wrap.append(row);
    wrap.getBoundingClientRect = () => ({ top: 100, bottom: 500, left: 0, right: 10, width: 10, height: 400, x: 0, y: 100, toJSON: () => ({}) });
    wrap.scrollTop = 200;
    const transfer = { effectAllowed: "", dropEffect: "", setData: vi.fn() } as unknown as DataTransfer;
    const over = (clientY: number) => {
      const event = { clientY, currentTarget: row, dataTransfer: transfer, preventDefault: vi.fn() } as unknown as DragEvent;
      library.dragOver("b", event);
      return event;
    };
    library.dragStart("a", { dataTransfer: transfer, preventDefault: vi.fn() } as unknown as DragEvent);
    expect(state.draggedId).toBe("a");
    const scrolled: number[] = [];
    for (const y of [120, 147, 148, 300, 453, 480]) {
      const before = wrap.scrollTop;
      over(y);
      scrolled.push(wrap.scrollTop - before);
    }
    expect(scrolled).toEqual([-18, -18, 0, 0, 18, 18]);
    expect(state.dropTargetId).toBe("b");
    library.drop("b", { preventDefault: vi.fn() } as unknown as DragEvent);
    expect(names(state.tracks)).toEqual(["b.mp3", "a.mp3", "c.mp3", "d.mp3"]);
    expect(state.draggedId).toBeNull();
  });
});

describe("searching a large list", () => {
  // As in WebKitGTK: no idle callbacks, and frames and timers as the test
  // runs them. Every look at the clock finds a slice's time up, as on a
  // machine too slow to filter the whole list in one.
  async function searchable() {
    vi.stubGlobal("requestIdleCallback", undefined);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += 100));
    const context = libraryPage(scanOf(Array.from({ length: 3_000 }, (_, k) => `t${String(k).padStart(5, "0")}`)));
    await context.library.chooseSourceFolder();
    return context;
  }
  const shownIds = (rows: readonly { track: { id: string } }[]) => rows.map((row) => row.track.id);
  const typed = async (state: { searchText: string }, text: string) => {
    state.searchText = text;
    await nextTick();
  };
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("filters a short list at once, with the typed letter", async () => {
    const { state, library } = libraryPage();
    await library.chooseSourceFolder();
    state.searchText = "C";
    await nextTick();
    expect(library.searching.value).toBe(false);
    expect(shownIds(library.shownRows.value)).toEqual(["c"]);
  });

  it("shows the typed letter first and the filtered rows a few frames later", async () => {
    const { state, library } = await searchable();
    const all = library.shownRows.value;
    await typed(state, "T002");
    expect(library.shownRows.value).toBe(all);
    expect(library.searching.value).toBe(true);
    expect(library.countLine.value).toBe("3,000 / 3,000 tracks · 2.9 KB");
    await vi.advanceTimersByTimeAsync(500);
    expect(library.searching.value).toBe(false);
    expect(shownIds(library.shownRows.value)).toEqual(Array.from({ length: 100 }, (_, k) => `t002${String(k).padStart(2, "0")}`));
    expect(library.countLine.value).toBe("100 / 3,000 tracks · 2.9 KB");
  });

  it("filters a longer query among the shorter one's matches, and goes back to them on a Backspace", async () => {
    const { state, library } = await searchable();
    const matches = vi.spyOn(SearchKeys.prototype, "matches");
    await typed(state, "t001");
    await vi.advanceTimersByTimeAsync(500);
    expect(matches).toHaveBeenCalledTimes(3_000);
    matches.mockClear();
    await typed(state, "t0012");
    await vi.advanceTimersByTimeAsync(500);
    expect(matches).toHaveBeenCalledTimes(100);
    expect(library.shownRows.value).toHaveLength(10);
    matches.mockClear();
    await typed(state, "t001");
    expect(library.searching.value).toBe(false);
    expect(matches).not.toHaveBeenCalled();
    expect(library.shownRows.value).toHaveLength(100);
  });

  it("shows a move at once at the moved row's new place, during a search too", async () => {
    const { state, library } = await searchable();
    await typed(state, "t0");
    await vi.advanceTimersByTimeAsync(500);
    await typed(state, "t00015");
    expect(library.searching.value).toBe(true);
    library.moveById("t00015", "t00000");
    expect(library.shownRows.value.slice(0, 3).map((row) => [row.track.id, row.index])).toEqual([["t00015", 0], ["t00000", 1], ["t00001", 2]]);
    await vi.advanceTimersByTimeAsync(500);
    expect(library.shownRows.value.map((row) => [row.track.id, row.index])).toEqual([["t00015", 0]]);
  });

  it("the rows that match now are there at once for the flows that need them, and a new scan shows every track", async () => {
    const { state, library } = await searchable();
    await typed(state, "t029");
    expect(library.visibleRows.value).toHaveLength(100);
    expect(library.shownRows.value).toHaveLength(100);
    expect(library.searching.value).toBe(false);
    await library.scanSource("/music");
    expect(state.searchText).toBe("");
    expect(library.shownRows.value).toHaveLength(3_000);
    expect(library.searching.value).toBe(false);
  });
});

describe("the demo library", () => {
  it("sends nothing, selects the eight sample tracks, and keeps its source line in the language it started in", async () => {
    const { host, page, state, library } = libraryPage();
    switchLocale("fr");
    library.startDemo();
    switchLocale("en");
    await settle();
    expect(host.calls).toEqual([]);
    expect(state.tracks).toEqual(demoTracks);
    expect(state.selectedIds.size).toBe(8);
    expect(state.scanResult?.rootPath).toBe("Bibliothèque de démonstration · Contenu d’exemple");
    expect(demoTracks[7]).toMatchObject({ id: "demo-7", extension: "flac", sizeBytes: 25_555_000, title: null });
    expect(page.writes.canCopy.value).toBe(false);
    library.exitDemo();
    expect(state.tracks).toEqual([]);
    expect(state.scanResult).toBeNull();
  });

  it.each([
    [null, "—"],
    [Number.NaN, "—"],
    [59.9, "0:59"],
    [216, "3:36"],
    [3_601, "60:01"],
  ])("durationText(%s) is %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
