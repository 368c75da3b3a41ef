// The memory of the real program over several loads of one large folder:
// the release build under an Xvfb of its own, a fresh user for every
// launch; the page chooses the folder of 100,000 one-second MP3s
// (make_tracks.mjs) in the real picker (answered by the page-script
// module) LOADS times, as a person who loads the same folder again does,
// and after each load has been listed and a settling pause has passed it
// reads the resident size of the program's own process and of its web
// process (the WebKitWebProcess child that runs the page), once more
// after 20 s idle at the end, and last after the web engine was made to
// collect its garbage in full (through its remote inspector), which tells
// what the page still holds from what the engine has not collected yet.
// The baseline, measured in the same run and launch for launch in turn
// with the program as built: the same program with the C library's
// malloc_trim made to give nothing back (no_trim.cc, preloaded), which
// keeps freed memory in the allocator as the program did before it gave
// it back after a large reply. Prints each launch's figures, then the
// medians over the rounds: for the program its growth over its memory
// before the first load and the ratio after/before, beside the baseline's;
// for the web process its growth over its memory after the first load and
// the ratio last/first.
// Usage: node --experimental-websocket bench/library/memory_bench.mjs [BUILD_DIR] [ROUNDS] [LOADS]
// (VM_BENCH_SIZES=N for another folder size).

import { rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { buildFiles, launch, median, musicFolders, pageHelpers, root, sleep, startXvfb } from "./real_window.mjs";

const build = resolve(process.argv[2] ?? join(root, "build/release"));
const rounds = Number(process.argv[3] ?? 2);
const loads = Number(process.argv[4] ?? 4);
const size = Number(process.env.VM_BENCH_SIZES ?? 100_000);
// Time for the page's idle work after a load (orders and search keys), and
// for the web engine to collect what it let go, before the figures are read.
const settleMs = 8_000;
const idleMs = 20_000;

const noTrim = join(build, "bench/library/libvm_bench_no_trim.so");
const files = buildFiles(build, "bench_library_memory", [noTrim]);
const [folder] = musicFolders([size]);

// Runs in the page: the figures before the first load, after each load,
// and after the idle time at the end, each with the rows the list showed.
const pageScript = `${pageHelpers}
const ask = (what) => window.webkit.messageHandlers.vmCheck.postMessage(what);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const memory = async (rows) => ({ program: await ask('rss'), web: await ask('web-rss'), malloc: await ask('malloc'), rows });
const choose = () => document.querySelector('.empty-state .button.primary') ?? document.querySelector('.source-change');
const ready = () => !document.getElementById('app').hidden && choose() !== null && !choose().disabled;
const selectedAt = () => performance.getEntriesByName('library:selected').at(-1)?.startTime ?? -1;
const rows = () => Number(document.querySelector('.track-table')?.getAttribute('aria-rowcount') ?? 1) - 1;
await until(ready, 30000);
await pause(${settleMs});
const figures = [await memory(0)];
for (let load = 1; load <= ${loads}; load++) {
  const before = selectedAt();
  choose().click();
  await until(() => selectedAt() !== before && ready() && rows() > 0, 900000);
  await painted();
  await pause(${settleMs});
  figures.push(await memory(rows()));
}
await pause(${idleMs});
figures.push(await memory(rows()));
window.__vmBenchCollect = true;
await until(() => window.__vmBenchCollected === true, 120000);
figures.push(await memory(rows()));
return JSON.stringify({ figures });
`;

// The page of the web engine's remote inspector at `port`, once the
// inspector has one: `send(method, params)` gives the page's answer ({}
// when none comes). Null once `done` says the program has ended.
async function inspectedPage(port, done) {
  while (!done.value) {
    const page = await new Promise((resolvePage) => {
      const socket = new WebSocket(`ws://127.0.0.1:${port}/socket/1/1/WebPage`);
      const waiting = new Map();
      let target = null;
      let next = 1;
      const send = (method, params = {}) =>
        new Promise((resolveReply) => {
          if (socket.readyState !== WebSocket.OPEN) return resolveReply({});
          const id = next++;
          waiting.set(id, resolveReply);
          setTimeout(() => waiting.delete(id) && resolveReply({}), 10_000);
          const message = JSON.stringify({ id, method, params });
          socket.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: target, message } }));
        });
      // A server that is still starting closes the connection, or keeps it
      // without a page.
      const giveUp = setTimeout(() => {
        socket.close();
        resolvePage(null);
      }, 3000);
      socket.onmessage = ({ data }) => {
        const message = JSON.parse(data);
        if (message.method === "Target.targetCreated" && target === null) {
          target = message.params.targetInfo.targetId;
          clearTimeout(giveUp);
          resolvePage({ socket, send });
        } else if (message.method === "Target.didCommitProvisionalTarget") {
          target = message.params.newTargetId;
        } else if (message.method === "Target.dispatchMessageFromTarget") {
          const inner = JSON.parse(message.params.message);
          waiting.get(inner.id)?.(inner);
          waiting.delete(inner.id);
        }
      };
      socket.onclose = () => {
        clearTimeout(giveUp);
        for (const answer of waiting.values()) answer({});
        waiting.clear();
        resolvePage(null);
      };
    });
    if (page !== null) return page;
    await sleep(500);
  }
  return null;
}

// Once the page asks for it, a full collection of the web engine's
// JavaScript heap through its inspector at `port`, and the word to the
// page that it is done.
async function collectWhenAsked(port, done) {
  const page = await inspectedPage(port, done);
  if (page === null) return;
  const evaluate = async (expression) => (await page.send("Runtime.evaluate", { expression })).result?.result?.value;
  try {
    while (!done.value && (await evaluate("window.__vmBenchCollect === true")) !== true) await sleep(1000);
    if (done.value) return;
    await page.send("Heap.gc");
    await sleep(5000);
    await evaluate("window.__vmBenchCollected = true");
  } finally {
    page.socket.close();
  }
}

const variants = [
  ["as built", {}],
  ["baseline: malloc_trim gives nothing back", { LD_PRELOAD: noTrim }],
];

const mb = (bytes) => bytes / 1e6;
const cell = (value) => value.toFixed(0).padStart(7);

const { display, xvfb, work } = await startXvfb();
const env = { ...process.env, DISPLAY: display };
delete env.WAYLAND_DISPLAY;
const results = variants.map(() => []);
try {
  for (let round = 0; round < rounds; round += 1) {
    for (const [k, [label, extra]] of variants.entries()) {
      const port = 9300 + 2 * round + k;
      const done = { value: false };
      const collecting = collectWhenAsked(port, done);
      const inspected = { ...env, ...extra, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` };
      const { figures } = await launch(files, inspected, work, `${k}-${round}`, pageScript, folder).finally(() => {
        done.value = true;
      });
      await collecting;
      const listed = figures.slice(1).map((figure) => figure.rows);
      if (listed.some((count) => count !== size)) throw new Error(`the page listed ${listed.join(", ")} of ${size} tracks (${label})`);
      results[k].push(figures);
      const line = (key) => figures.map((figure) => cell(mb(figure[key]))).join("");
      process.stderr.write(`  round ${round + 1}, ${label}: program MB ${line("program")}; web process MB ${line("web")}\n`);
    }
  }
} finally {
  xvfb.kill();
  await sleep(1000);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

const columns = ["before", ...Array.from({ length: loads }, (_, k) => `load ${k + 1}`), "20 s idle", "collected"];
const at = (k, key, column) => median(results[k].map((figures) => mb(figures[column][key])));
console.log(`memory of the real program (release build), ${loads} loads of ${size.toLocaleString("en")} tracks, median of ${rounds} rounds (MB, resident)`);
console.log(`${"".padEnd(54)}${columns.map((name) => name.padStart(10)).join("")}`);
for (const [k, [label]] of variants.entries()) {
  for (const [key, what] of [["program", "program"], ["web", "web process"], ["malloc", "program's malloc in use"]]) {
    console.log(`${`${what}, ${label}`.padEnd(54)}${columns.map((_, column) => at(k, key, column).toFixed(0).padStart(10)).join("")}`);
  }
}
const last = loads + 1;
for (const [k, [label]] of variants.entries()) {
  const growth = median(results[k].map((figures) => mb(figures[last].program - figures[0].program)));
  const ratio = median(results[k].map((figures) => figures[last].program / figures[0].program));
  console.log(`program, ${label}: ${growth.toFixed(0)} MB above its memory before the loads after ${loads} loads and 20 s idle; ratio after/before ${ratio.toFixed(2)}`);
}
const [built, baseline] = [0, 1].map((k) => median(results[k].map((figures) => figures[last].program)));
console.log(`ratio program after ${loads} loads, as built/baseline: ${(built / baseline).toFixed(2)}`);
for (const [k, [label]] of variants.entries()) {
  const growth = median(results[k].map((figures) => mb(figures[last].web - figures[1].web)));
  const ratio = median(results[k].map((figures) => figures[last].web / figures[1].web));
  console.log(`web process, ${label}: ${growth.toFixed(0)} MB above its memory after the first load after ${loads} loads and 20 s idle; ratio last/first ${ratio.toFixed(2)}`);
}
const collected = loads + 2;
for (const [k, [label]] of variants.entries()) {
  const growth = median(results[k].map((figures) => mb(figures[collected].web - figures[1].web)));
  const ratio = median(results[k].map((figures) => figures[collected].web / figures[last].web));
  console.log(`web process, ${label}: ${growth.toFixed(0)} MB above its memory after the first load once the engine has collected in full; ratio collected/idle ${ratio.toFixed(2)}`);
}
