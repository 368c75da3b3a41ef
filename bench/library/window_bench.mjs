// The library view in the real program: the release build under an Xvfb of
// its own, a fresh user for every launch, the folder chosen in the real
// picker (answered by the page-script module), scanned by `scan_library`
// through the bridge, until the first rows are painted, then a re-sort by
// title, then a word typed into the search field key by key (from each key
// to the letter painted, and to the filtered rows painted). The page's
// user-timing marks split the road to the first rows into stages. The
// baseline is the command's own time: the same scan through the dispatcher
// without window or page (vm_bench_scan_command), measured in the same run
// alternately with the window, so that noise hits both alike. Folders of
// 10,000 and 100,000 one-second MP3s (make_tracks.mjs) are generated once
// into build/bench-library (which may be a link to another build's folder:
// the scan itself takes no links, so the benchmark hands it the real path).
// Prints the median of each stage, "search keystroke at N: letter L ms,
// rows R ms" (medians over every keystroke of every round) with the
// letter's baseline (the same wait for a painted frame with nothing typed,
// just before each key), and "ratio window/scan at N: R", where R is
// (folder chosen to first rows shown) over the command's own time.
// In each round one more launch opens the About page: the time from the
// click on "Open-source notices" to the list of components painted, and
// from the click on the longest licence text (the web engine's) to that
// text painted, each beside the baseline of the same page, the click on
// "User Agreement" to that document painted; "ratio notices/agreement" and
// "ratio licence text/agreement" are those times over the baseline.
// Usage: node bench/library/window_bench.mjs [BUILD_DIR] [ROUNDS]

import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { buildFiles, launch as launchIn, median, musicFolders, pageHelpers, root, sleep, startXvfb } from "./real_window.mjs";

const build = resolve(process.argv[2] ?? join(root, "build/release"));
const rounds = Number(process.argv[3] ?? 3);
const sizes = (process.env.VM_BENCH_SIZES ?? "10000,100000").split(",").map(Number);

const scanCommand = join(build, "bench/library/vm_bench_scan_command");
const files = buildFiles(build, "bench_library_window", [scanCommand]);
const folders = musicFolders(sizes);

// The keys of the search measurement: a word whose first letter every
// track matches (the album names hold an "l"), a space that changes nothing,
// letters that narrow the list, and a Backspace.
const searchKeys = ["l", "i", "g", "h", "t", " ", "g", "o", "Backspace"];

// Runs in the page as the body of an async function: chooses the folder,
// notes when the first row enters the DOM and when the frame after that
// has been painted, re-sorts by title, and gives the page's marks. Nothing
// polls while the scan runs, so the page does no work of the benchmark's.
const pageScript = `${pageHelpers}
const choose = () => document.querySelector('.empty-state .button.primary');
await until(() => !document.getElementById('app').hidden && choose() !== null && !choose().disabled, 30000);
const firstRow = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    if (document.querySelector('.track-row') === null) return;
    observer.disconnect();
    resolve(performance.now());
  });
  observer.observe(document.body, { childList: true, subtree: true });
});
performance.clearMarks();
choose().click();
const inserted = await Promise.race([firstRow, new Promise((resolve, reject) => setTimeout(() => reject(new Error('the rows never showed')), 600000))]);
const shown = await painted();
const rowCount = Number(document.querySelector('.track-table').getAttribute('aria-rowcount')) - 1;
const rowsAtFirst = document.querySelectorAll('.track-row').length;
// A person takes a moment to reach the sort field.
await new Promise((resolve) => setTimeout(resolve, 1000));
const select = document.querySelector('.sort-field select');
const start = performance.now();
select.value = 'title';
select.dispatchEvent(new Event('change'));
const resorted = await painted();
// Search: the keys typed one by one into the search field, a person's pause
// apart. Each is put in as the editor puts a typed key (execCommand, which
// fires the same beforeinput and input events); then the time until the
// frame with the letter in the field has been painted, and until the list
// has settled (no aria-busy on it, or the no-match note shown) and the
// frame after that has been painted.
const settled = () => {
  const table = document.querySelector('.track-table');
  return table === null ? document.querySelector('.no-match') !== null : table.getAttribute('aria-busy') !== 'true';
};
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const field = document.querySelector('.search-field input');
field.focus();
const keystrokes = [];
for (const key of ${JSON.stringify(searchKeys)}) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  // The baseline of the letter: the same wait with nothing typed, the
  // frames the engine paints anyway.
  const still = performance.now();
  const idle = (await painted()) - still;
  await new Promise((resolve) => setTimeout(resolve, 100));
  const pressed = performance.now();
  if (key === 'Backspace') document.execCommand('delete');
  else document.execCommand('insertText', false, key);
  // The page's own work for the key: its input handler, and the update that
  // Vue runs in a microtask queued ahead of this one.
  await Promise.resolve();
  const handled = performance.now() - pressed;
  const letter = (await painted()) - pressed;
  const end = performance.now() + 60000;
  while (!settled()) {
    if (performance.now() > end) throw new Error('the search never settled');
    await frame();
  }
  const rows = (await painted()) - pressed;
  const table = document.querySelector('.track-table');
  keystrokes.push({ key, idle, handled, letter, rows, query: field.value,
    shown: table === null ? 0 : Number(table.getAttribute('aria-rowcount')) - 1,
    elements: document.querySelectorAll('.track-row').length });
}
const marks = Object.fromEntries(performance.getEntriesByType('mark').map((entry) => [entry.name, entry.startTime]));
return JSON.stringify({ marks, inserted, painted: shown, resort: resorted - start, rowCount, rowsAtFirst,
  rowsAfterResort: document.querySelectorAll('.track-row').length, keystrokes });
`;

// Runs in the page: opens About from the "More" menu, then, a person's
// pause apart, clicks a control and notes when the DOM first shows what it
// opens (checked on every change of the DOM, so nothing polls meanwhile)
// and when the frame after that has been painted: the User Agreement (the
// baseline), the notices, and the longest licence text.
const aboutScript = `${pageHelpers}
const pause = () => new Promise((resolve) => setTimeout(resolve, 1000));
const clickToPaint = async (control, test) => {
  let observer;
  const inDom = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('what the click opens never showed')), 120000);
    observer = new MutationObserver(() => {
      if (!test()) return;
      clearTimeout(timer);
      resolve(performance.now());
    });
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
  });
  const start = performance.now();
  control.click();
  const inserted = await inDom;
  observer.disconnect();
  return { inserted: inserted - start, painted: (await painted()) - start };
};
await until(() => !document.getElementById('app').hidden && document.querySelector('.tool-menu-trigger') !== null, 30000);
document.querySelector('.tool-menu-trigger').click();
await until(() => document.querySelectorAll('.menu-items .menu-item').length > 4, 10000);
document.querySelectorAll('.menu-items .menu-item')[4].click();
const overview = () => document.querySelectorAll('.about-link').length === 3;
await until(overview, 10000);
await pause();
const agreement = await clickToPaint(document.querySelectorAll('.about-link')[0], () => document.querySelector('.about-date') !== null);
await pause();
document.querySelector('.about-top .icon-button').click();
await until(overview, 10000);
await pause();
const notices = await clickToPaint(document.querySelectorAll('.about-link')[2], () => document.querySelector('.about-notices, .about-notices-failed') !== null);
if (document.querySelector('.about-notices-failed') !== null) throw new Error('the notices did not load');
await pause();
const toggles = [...document.querySelectorAll('.notice-toggle')];
const engine = toggles.find((toggle) => toggle.textContent.startsWith('libwebkit2gtk')) ?? toggles[0];
let text = null;
if (engine !== undefined) {
  const body = () => document.getElementById(engine.getAttribute('aria-controls') ?? '');
  text = await clickToPaint(engine, () => body()?.querySelector('.notice-text') != null);
  text.name = engine.querySelector('.notice-name').textContent;
  text.characters = body().querySelector('.notice-text').textContent.length;
}
return JSON.stringify({ agreement, notices, text });
`;

/** One launch of the program running `script` in its page, choosing `folder` when asked; the page's report. */
const launch = (env, work, label, script, folder) => launchIn(files, env, work, label, script, folder);

/** One launch of the program that scans `folder`; the page's report. */
async function windowRun(env, work, folder, count, label) {
  const report = await launch(env, work, label, pageScript, folder);
  if (report.rowCount !== count) throw new Error(`the page listed ${report.rowCount} of ${count} tracks (${label})`);
  return report;
}

/** The command's own time in ms: `scan_library` of `folder` through the dispatcher. */
function commandTime(folder) {
  return Number(execFileSync(scanCommand, [folder], { encoding: "utf8" }).split(" ")[0]);
}


// Stages from the page's marks: [label, from mark, to mark].
const stages = [
  ["folder chosen to scan sent", "library:folder-chosen", "velmarine:scan_library:sent"],
  ["scan sent to reply arrived in the page", "velmarine:scan_library:sent", "velmarine:scan_library:arrived"],
  ["JSON.parse of the reply", "velmarine:scan_library:arrived", "velmarine:scan_library:parsed"],
  ["reply handed to the library flow", "velmarine:scan_library:parsed", "library:scan-replied"],
  ["reply taken (warnings cleaned; not validated)", "library:scan-replied", "library:scan-taken"],
  ["first order (by file name)", "library:scan-taken", "library:first-order"],
  ["selection of every track", "library:first-order", "library:selected"],
  ["render: the first rows in the DOM", "library:selected", "inserted"],
  ["paint: the frame after that", "inserted", "painted"],
];

const { display, xvfb, work } = await startXvfb();
const env = { ...process.env, DISPLAY: display };
delete env.WAYLAND_DISPLAY;
const results = Object.fromEntries(sizes.map((size) => [size, []]));
const about = [];
try {
  // Warm-up: the disk cache, and the first launch of the web engine.
  for (const folder of folders) commandTime(folder);
  await windowRun(env, work, folders[0], sizes[0], "warm-up");
  for (let round = 0; round < rounds; round += 1) {
    for (const [k, size] of sizes.entries()) {
      const native = commandTime(folders[k]);
      const report = await windowRun(env, work, folders[k], size, `${size}-${round}`);
      const at = (name) => report[name] ?? report.marks[name];
      const row = { native, resort: report.resort, rows: [report.rowsAtFirst, report.rowsAfterResort], keystrokes: report.keystrokes };
      for (const [label, from, to] of stages) row[label] = at(to) - at(from);
      row.total = report.painted - report.marks["library:folder-chosen"];
      row.bridge = row["scan sent to reply arrived in the page"] - native;
      results[size].push(row);
      process.stderr.write(`  round ${round + 1}, ${size} tracks: ${row.total.toFixed(0)} ms to rows, command ${native.toFixed(0)} ms\n`);
    }
    const report = await launch(env, work, `about-${round}`, aboutScript);
    about.push(report);
    process.stderr.write(`  round ${round + 1}, About: notices painted ${report.notices.painted.toFixed(0)} ms, agreement ${report.agreement.painted.toFixed(0)} ms\n`);
  }
} finally {
  xvfb.kill();
  // The web engine's helper processes may still be writing their caches for a moment.
  await sleep(1000);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

const column = (size, key) => median(results[size].map((row) => row[key]));
const cell = (value) => value.toFixed(1).padStart(10);
console.log(`library view in the real window (release build), median of ${rounds} rounds (ms)`);
console.log(`${"stage".padEnd(48)}${sizes.map((size) => `${size.toLocaleString("en")} tracks`.padStart(16)).join("")}`);
const lines = [
  ["command's own time (scan_library, dispatcher)", "native"],
  ...stages.map(([label]) => [label, label]),
  ["  of the reply's arrival: bridge beyond the command", "bridge"],
  ["folder chosen to first rows shown", "total"],
  ["re-sort by title", "resort"],
];
for (const [label, key] of lines) console.log(`${label.padEnd(48)}${sizes.map((size) => cell(column(size, key)).padStart(16)).join("")}`);
for (const size of sizes) {
  const rows = results[size].map((row) => row.rows.join("/")).join(", ");
  console.log(`row elements in the DOM with ${size.toLocaleString("en")} tracks (first rows/after re-sort): ${rows}`);
}
// Each keystroke of every round counts once in the medians; the slowest is
// the worst keystroke of all rounds.
for (const size of sizes) {
  const strokes = results[size].flatMap((row) => row.keystrokes);
  const at = size.toLocaleString("en");
  const worst = (key) => Math.max(...strokes.map((stroke) => stroke[key]));
  console.log(`search keystroke at ${at}: letter ${median(strokes.map((s) => s.letter)).toFixed(1)} ms, rows ${median(strokes.map((s) => s.rows)).toFixed(1)} ms`);
  const idle = median(strokes.map((s) => s.idle));
  console.log(`  baseline at ${at}: the same wait with nothing typed ${idle.toFixed(1)} ms; ratio letter/baseline ${(median(strokes.map((s) => s.letter)) / idle).toFixed(2)}`);
  console.log(`  of the letter at ${at}: the page's own work for the key ${median(strokes.map((s) => s.handled)).toFixed(1)} ms (slowest ${worst("handled").toFixed(1)} ms)`);
  console.log(`  slowest of ${strokes.length} keystrokes at ${at}: letter ${worst("letter").toFixed(1)} ms, rows ${worst("rows").toFixed(1)} ms; row elements in the DOM at most ${worst("elements")}`);
  const keys = results[size][0].keystrokes.map((stroke, k) => {
    const letter = median(results[size].map((row) => row.keystrokes[k].letter));
    const rows = median(results[size].map((row) => row.keystrokes[k].rows));
    return `${JSON.stringify(stroke.query)} ${stroke.shown}: ${letter.toFixed(0)}/${rows.toFixed(0)}`;
  });
  console.log(`  by keystroke at ${at} (query, matches: letter/rows ms): ${keys.join(", ")}`);
}
for (const size of sizes) {
  const ratio = median(results[size].map((row) => row.total / row.native));
  console.log(`ratio window/scan at ${size.toLocaleString("en")}: ${ratio.toFixed(2)}`);
}

// The About page: each figure and its baseline come from the same launch.
const aboutMedian = (view, key) => median(about.map((report) => report[view][key]));
const aboutRatio = (view) => median(about.map((report) => report[view].painted / report.agreement.painted));
console.log(`About page in the real window (release build), median of ${rounds} rounds (ms): click to what it opens in the DOM, and to its frame painted`);
const texts = about.filter((report) => report.text !== null);
const viewLines = [
  ["baseline: User Agreement", "agreement"],
  ["open-source notices (the list of components)", "notices"],
  ...(texts.length === about.length ? [[`licence text of ${texts[0].text.name} (${texts[0].text.characters.toLocaleString("en")} characters)`, "text"]] : []),
];
for (const [label, view] of viewLines) {
  console.log(`  ${label.padEnd(72)}${cell(aboutMedian(view, "inserted"))}${cell(aboutMedian(view, "painted"))}`);
}
console.log(`ratio notices/agreement: ${aboutRatio("notices").toFixed(2)}`);
if (texts.length === about.length) console.log(`ratio licence text/agreement: ${aboutRatio("text").toFixed(2)}`);
