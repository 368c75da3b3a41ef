// The library view in Chromium with 1,000 tracks (the baseline) and with
// 100,000: time from the scan reply to the first rows shown, a re-sort by
// title, and a scroll of one screen, with the number of row elements in the
// DOM. Rounds alternate between the sizes so that machine noise hits both
// alike; medians and the ratio 100,000 / 1,000 are printed.
// Usage: node bench/library/library_bench.mjs [ROUNDS] (VM_PAGE_SERVER names the asset server).

import { openPage, startServer } from "../../page/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 5);
const sizes = [1_000, 100_000];

/** Runs in the page: a scan of `count` tracks with varied names, tags and folders. */
function makeScan(count) {
  const words = ["Morning", "Light", "Open", "Road", "河流", "Sunday", "夜曲", "Golden", "Hour", "Window", "Seat", "Home", "晴天", "Last"];
  const tracks = [];
  for (let i = 0; i < count; i += 1) {
    const folder = `Artist ${i % 97}/Album ${i % 13}`;
    const title = `${words[i % 14]} ${words[(i * 7) % 14]} ${(i * 7919) % count}`;
    const fileName = `${String((i * 31) % 100).padStart(2, "0")} - ${title}.mp3`;
    const relativePath = `${folder}/${fileName}`;
    tracks.push({
      id: i.toString(16).padStart(64, "0"),
      path: `/media/usb/${relativePath}`,
      relativePath,
      fileName,
      extension: "mp3",
      sizeBytes: 4_000_000 + i,
      title: i % 10 === 0 ? null : title,
      artist: words[i % 5],
      album: `Album ${i % 13}`,
      trackNumber: (i % 20) + 1,
      discNumber: 1,
      durationSeconds: 180 + (i % 120),
    });
  }
  tracks.sort((a, b) => (a.relativePath < b.relativePath ? -1 : 1));
  window.__answers.scan_library = { hold: true };
  window.__scan = { rootPath: "/media/usb", tracks, skippedMetadata: 0, warnings: [] };
}

/**
 * Runs in the page: ms from `start` until `done()` holds and the next frame
 * has been drawn (the framework renders in a microtask, before that frame).
 */
function untilShown(start, done) {
  const limit = performance.now() + 60_000;
  return new Promise((resolve, reject) => {
    const check = () => {
      if (done()) requestAnimationFrame(() => resolve(performance.now() - start()));
      else if (performance.now() > limit) reject(new Error("the rows never showed"));
      else requestAnimationFrame(check);
    };
    check();
  });
}

async function measure(server, count) {
  const { page, close } = await openPage({ answers: { "plugin:dialog|open": { value: "/media/usb" }, list_drives: { value: [] } } });
  try {
    await page.goto(`${server.origin}/`);
    await page.locator("#app").waitFor({ state: "visible" });
    await page.evaluate(makeScan, count);
    await page.locator(".empty-state .button.primary").click();
    await page.waitForFunction(() => window.__held.some((entry) => entry.command === "scan_library"));
    await page.evaluate(`window.__untilShown = ${untilShown.toString()};`);

    const firstRows = await page.evaluate(async () => {
      window.__release("scan_library", { value: window.__scan });
      await new Promise((resolve) => {
        const wait = () => (window.__releasedAt === undefined ? setTimeout(wait, 0) : resolve());
        wait();
      });
      return window.__untilShown(() => window.__releasedAt, () => document.querySelector(".track-row") !== null);
    });

    // The sort runs inside the change handler; the rows follow before the next frame.
    const resort = await page.evaluate(async () => {
      const start = performance.now();
      const select = document.querySelector(".sort-field select");
      select.value = "title";
      select.dispatchEvent(new Event("change"));
      return window.__untilShown(() => start, () => true);
    });

    const scroll = await page.evaluate(async () => {
      const wrap = document.querySelector(".track-table-wrap");
      const rowHeight = document.querySelector(".track-row").offsetHeight;
      const wanted = Math.floor((wrap.scrollTop + wrap.clientHeight) / rowHeight) + 2;
      const start = performance.now();
      wrap.scrollTop += wrap.clientHeight;
      const shown = () => [...document.querySelectorAll(".track-row")].some((row) => Number(row.getAttribute("aria-rowindex")) === wanted + 1);
      return window.__untilShown(() => start, shown);
    });

    const rows = await page.evaluate(() => document.querySelectorAll(".track-row").length);
    return { firstRows, resort, scroll, rows };
  } finally {
    await close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const server = await startServer();
const results = Object.fromEntries(sizes.map((size) => [size, []]));
try {
  await measure(server, sizes[0]);
  for (let round = 0; round < rounds; round += 1) {
    for (const size of sizes) results[size].push(await measure(server, size));
  }
} finally {
  server.stop();
}

const figures = [
  ["scan reply to first rows shown", "firstRows"],
  ["re-sort by title", "resort"],
  ["scroll of one screen", "scroll"],
];
console.log(`library view in Chromium, median of ${rounds} rounds (ms)`);
for (const [label, key] of figures) {
  const [small, large] = sizes.map((size) => median(results[size].map((result) => result[key])));
  console.log(`  ${label}: 1,000 tracks ${small.toFixed(1)}   100,000 tracks ${large.toFixed(1)}   ratio ${(large / small).toFixed(2)}`);
}
for (const size of sizes) {
  console.log(`  row elements in the DOM with ${size.toLocaleString("en")} tracks: ${results[size].map((result) => result.rows).join(", ")}`);
}
