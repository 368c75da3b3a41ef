// What the benchmarks of the real program share: the release build's
// program and page-script module, the music folders of make_tracks.mjs, an
// Xvfb of their own, and one launch of the program with a fresh user that
// runs a script in its page and gives the page's report.

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, "../..");

/**
 * The program and the page-script module of `build`, and the other
 * `files` of it that a benchmark needs; ends the process with a message
 * naming `target` when one is missing.
 */
export function buildFiles(build, target, files = []) {
  const program = join(build, "src/host/usb-velmarine");
  const module = join(build, "src/host/libvm_page_script.so");
  for (const file of [program, module, ...files]) {
    if (!existsSync(file)) {
      console.error(`bench/library: ${file} is missing; build the target ${target} of the release preset`);
      process.exit(1);
    }
  }
  return { program, module };
}

/**
 * The music folders of `sizes` tracks, generated once into build/bench-library
 * (which may be a link to another build's folder: the scan itself takes no
 * links, so the real path is given).
 */
export function musicFolders(sizes) {
  const cache = join(root, "build/bench-library");
  mkdirSync(cache, { recursive: true });
  return execFileSync("node", [join(here, "make_tracks.mjs"), realpathSync(cache), ...sizes.map(String)], {
    encoding: "utf8",
  }).trim().split("\n");
}

/** Page helpers for the scripts: `until(test, limit)` polls every 20 ms; `painted()` waits for the next painted frame. */
export const pageHelpers = `
const until = (test, limit) => new Promise((resolve, reject) => {
  const end = performance.now() + limit;
  const look = () => test() ? resolve() : performance.now() > end ? reject(new Error('timed out')) : setTimeout(look, 20);
  look();
});
// The second frame callback from now runs once the next frame has been painted.
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
`;

// Without a reset between clients (-noreset): an X server resets as its
// last client leaves and drops a client that connects meanwhile, as each
// launch of the program after the one before may.
export function startXvfb() {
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

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

/**
 * One launch of `files.program` (with `files.module`) under `env`, a fresh
 * user in `work` named by `label`, running `script` in its page and choosing
 * `folder` when asked; the page's report, a JSON object.
 */
export async function launch(files, env, work, label, script, folder) {
  const home = join(work, `user-${label}`);
  for (const name of ["data", "cache", "config", "run"]) mkdirSync(join(home, name), { recursive: true, mode: 0o700 });
  const log = join(home, "page.log");
  const child = spawn(files.program, [], {
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      ...env,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_RUNTIME_DIR: join(home, "run"),
      GTK_MODULES: files.module,
      VM_PAGE_SCRIPT: script,
      VM_PAGE_SCRIPT_LOG: log,
      ...(folder === undefined ? {} : { VM_PICK_FOLDER: folder }),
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
    return JSON.parse(line);
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
}
