import { afterEach, expect, it, vi } from "vitest";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { nextTick } from "vue";
import type { LibraryScan, LibraryTrack } from "../src/rules/records";
import { FakeHost, pageOn } from "./fake-host";
import { libraryTrack } from "./library-track";

// A library that is let go of can be collected: the engine keeps a large
// one otherwise beside the next, and once grown to hold both keeps that
// memory. The collector is asked directly, so that the test sees what is
// still reachable rather than when the engine would collect.
setFlagsFromString("--expose-gc");
const collect = runInNewContext("gc") as () => void;

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// Large enough for the orders and search keys that are worked out ahead.
const count = 3000;

function scanOf(tag: string): LibraryScan {
  const tracks = Array.from({ length: count }, (_, k) =>
    libraryTrack(`${tag}${String((k * 7919) % count).padStart(5, "0")}`, {
      title: `Title ${k}`,
      artist: "Artist",
      album: "Album",
      trackNumber: k % 20,
    }),
  );
  return { rootPath: "/music", tracks, skippedMetadata: 0, warnings: [] };
}

// Which of the watched objects the collector has taken, as their finalizers
// tell it (a weak reference, once read, would hold its object until the
// test's task has ended).
function watcher() {
  const gone = new Set<string>();
  const registry = new FinalizationRegistry<string>((name) => gone.add(name));
  return {
    watch(value: object, name: string) {
      registry.register(value, name);
    },
    async alive(names: readonly string[]): Promise<string[]> {
      await nextTick();
      await new Promise((resolve) => setImmediate(resolve));
      collect();
      for (let turn = 0; turn < 5 && names.some((name) => !gone.has(name)); turn += 1) {
        await new Promise((resolve) => setImmediate(resolve));
      }
      return names.filter((name) => !gone.has(name));
    },
  };
}

it.each([
  ["listed by file name", () => {}],
  ["sorted by title", (page: ReturnType<typeof pageOn>) => {
    page.library.applyOrderKey("title");
  }],
])("a library loaded again lets go of the one before, while the new scan runs and after (%s)", async (_, use) => {
  vi.stubGlobal("requestIdleCallback", undefined);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  const host = new FakeHost();
  host.answers.set("pickFolder", "/music");
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("identify_device", null);
  const watched = watcher();
  const names = ["the scan", "its tracks", "a track"];
  host.answers.set("scan_library", () => {
    const scan = scanOf("first");
    for (const [k, value] of [scan, scan.tracks, scan.tracks[5] as LibraryTrack].entries()) watched.watch(value, names[k]!);
    return scan;
  });
  const page = pageOn(host);
  stop = page.stop;
  await page.library.chooseSourceFolder();
  // The orders and search keys worked out while the page is idle.
  await vi.advanceTimersByTimeAsync(5000);
  use(page);
  await vi.advanceTimersByTimeAsync(2000);
  void page.library.shownRows.value.length;
  void page.library.selected.value.length;
  expect(page.root.state.tracks).toHaveLength(count);

  host.answers.set("scan_library", "hold");
  const again = page.library.chooseSourceFolder();
  await vi.advanceTimersByTimeAsync(100);
  expect(await watched.alive(names)).toEqual([]);

  host.release("scan_library", scanOf("second"));
  await again;
  await vi.advanceTimersByTimeAsync(5000);
  expect(page.root.state.tracks).toHaveLength(count);
  expect(page.root.state.tracks[0]?.id.startsWith("second")).toBe(true);
  expect(await watched.alive(names)).toEqual([]);
});
