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
// Usage: node bench/library/window_bench.mjs [BUILD_DIR] [ROUNDS]

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const build = resolve(process.argv[2] ?? join(root, "build/release"));
const rounds = Number(process.argv[3] ?? 3);
const sizes = (process.env.VM_BENCH_SIZES ?? "10000,100000").split(",").map(Number);

const program = join(build, "src/host/usb-velmarine");
const module = join(build, "src/host/libvm_page_script.so");
const scanCommand = join(build, "bench/library/vm_bench_scan_command");
for (const file of [program, module, scanCommand]) {
  if (!existsSync(file)) {
    console.error(`bench/library: ${file} is missing; build the target bench_library_window of the release preset`);
    process.exit(1);
  }
}

const cache = join(root, "build/bench-library");
mkdirSync(cache, { recursive: true });
const folders = execFileSync("node", [join(here, "make_tracks.mjs"), realpathSync(cache), ...sizes.map(String)], {
  encoding: "utf8",
}).trim().split("\n");

// The keys of the search measurement: a word whose first letter every
// track matches (the album names hold an "l"), a space that changes nothing,
// letters that narrow the list, and a Backspace.
const searchKeys = ["l", "i", "g", "h", "t", " ", "g", "o", "Backspace"];

// Runs in the page as the body of an async function: chooses the folder,
// notes when the first row enters the DOM and when the frame after that
// has been painted, re-sorts by title, and gives the page's marks. Nothing
// polls while the scan runs, so the page does no work of the benchmark's.
const pageScript = `
const until = (test, limit) => new Promise((resolve, reject) => {
  const end = performance.now() + limit;
  const look = () => test() ? resolve() : performance.now() > end ? reject(new Error('timed out')) : setTimeout(look, 20);
  look();
});
// The second frame callback from now runs once the next frame has been painted.
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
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

// Without a reset between clients (-noreset): an X server resets as its
// last client leaves and drops a client that connects meanwhile, as each
// launch of the program after the one before may.
function startXvfb() {
  const work = mkdtempSync(join(tmpdir(), "vm-bench-library-"));
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  return new Promise((resolveDisplay, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolveDisplay({ display: `:${text.trim()}`, xvfb, work });
    });
    xvfb.on("exit", () => reject(new Error("Xvfb ended")));
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** One launch of the program that scans `folder`; the page's report. */
async function windowRun(env, work, folder, count, label) {
  const home = join(work, `user-${label}`);
  for (const name of ["data", "cache", "config", "run"]) mkdirSync(join(home, name), { recursive: true, mode: 0o700 });
  const log = join(home, "page.log");
  const child = spawn(program, [], {
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      ...env,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_RUNTIME_DIR: join(home, "run"),
      GTK_MODULES: module,
      VM_PAGE_SCRIPT: pageScript,
      VM_PAGE_SCRIPT_LOG: log,
      VM_PICK_FOLDER: folder,
    },
  });
  let errors = "";
  child.stderr.on("data", (chunk) => {
    errors += chunk;
  });
  const exited = new Promise((resolveExit) => child.on("exit", resolveExit));
  try {
    const end = Date.now() + 900_000;
    while (!existsSync(log) || readFileSync(log, "utf8").trim() === "") {
      if (Date.now() > end || child.exitCode !== null) throw new Error(`no report from the page (${label}): ${errors.slice(-2000)}`);
      await sleep(100);
    }
    const line = readFileSync(log, "utf8").trim().split("\n")[0];
    if (!line.startsWith("{")) throw new Error(`the page said ${line} (${label})`);
    const report = JSON.parse(line);
    if (report.rowCount !== count) throw new Error(`the page listed ${report.rowCount} of ${count} tracks (${label})`);
    return report;
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
}

/** The command's own time in ms: `scan_library` of `folder` through the dispatcher. */
function commandTime(folder) {
  return Number(execFileSync(scanCommand, [folder], { encoding: "utf8" }).split(" ")[0]);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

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
