// @ts-check
// Lists the Debian packages that provide the shared libraries a program
// links, with their versions and copyright files, for the page's
// open-source notices.
//
//   node native-notices.mjs PROGRAM OUT.json
//
// The libraries are the program's own dynamic dependencies (its NEEDED
// entries), found where the dynamic loader finds them (ldd) and traced to
// their packages through dpkg's file lists. OUT.json is rewritten only when
// its content changes, so the page is not rebuilt after every relink of
// the program.
//
// Output, with packages sorted by name and libraries by soname:
//   {"packages": [{"name", "version", "libraries": [soname...],
//                  "copyrightFile", "text"}]}

import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readFileSync, realpathSync, renameSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

/**
 * @typedef {object} NativePackageNotice
 * @property {string} name Debian package name, without architecture.
 * @property {string} version Installed version.
 * @property {string[]} libraries Sonames of the program's libraries from this package.
 * @property {string} copyrightFile Where the text was read.
 * @property {string} text The package's copyright and licence text.
 */

// The tools print for people; their output is parsed, so fix the language.
const toolEnv = { ...process.env, LC_ALL: "C" };

/**
 * The sonames of a program's NEEDED entries, in the order readelf prints them.
 * @param {string} dynamicSection output of `readelf -d -W`
 * @returns {string[]}
 */
export function neededLibraries(dynamicSection) {
  /** @type {string[]} */
  const names = [];
  for (const line of dynamicSection.split("\n")) {
    const match = /\(NEEDED\)\s+Shared library: \[(.+)\]\s*$/.exec(line);
    if (match?.[1]) names.push(match[1]);
  }
  return names;
}

/**
 * Where the dynamic loader finds each library: soname to path. A library it
 * cannot find maps to null. The loader itself is listed by its path alone
 * ("/lib64/ld-linux-x86-64.so.2 (0x…)") and is keyed by its file name.
 * @param {string} lddOutput
 * @returns {Map<string, string | null>}
 */
export function resolvedLibraries(lddOutput) {
  const paths = new Map();
  for (const line of lddOutput.split("\n")) {
    const mapped = /^\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?\s*$/.exec(line);
    if (mapped?.[1] && mapped[2]) {
      paths.set(mapped[1], mapped[2] === "not found" ? null : mapped[2]);
      continue;
    }
    const bare = /^\s*(\/\S+) \(0x[0-9a-f]+\)\s*$/.exec(line);
    if (bare?.[1]) paths.set(basename(bare[1]), bare[1]);
  }
  return paths;
}

/**
 * The packages that own files, from `dpkg -S` output: path to the first
 * owning package as dpkg names it (possibly with ":arch").
 * @param {string} dpkgOutput
 * @returns {Map<string, string>}
 */
export function packagesOfPaths(dpkgOutput) {
  const owners = new Map();
  for (const line of dpkgOutput.split("\n")) {
    if (line.startsWith("diversion by ")) continue;
    const at = line.indexOf(": /");
    if (at <= 0) continue;
    const first = line.slice(0, at).split(", ")[0];
    if (first) owners.set(line.slice(at + 2), first);
  }
  return owners;
}

/**
 * The paths under which dpkg may have registered a library that the loader
 * found at `path`: the path itself and the file it points to, each also under
 * the soname, and each both with and without the "/usr" prefix, since /lib is
 * a link to /usr/lib on a merged system and packages register either.
 * @param {string} path
 * @param {string} realPath
 * @returns {string[]}
 */
export function registeredPathCandidates(path, realPath) {
  const soname = basename(path);
  const direct = [path, realPath, join(dirname(realPath), soname)];
  /** @type {string[]} */
  const out = [];
  for (const candidate of direct) {
    const other = candidate.startsWith("/usr/") ? candidate.slice(4) : `/usr${candidate}`;
    for (const item of [candidate, other]) if (!out.includes(item)) out.push(item);
  }
  return out;
}

/**
 * @param {string} command
 * @param {string[]} args
 */
function run(command, args) {
  return execFileSync(command, args, { encoding: "utf8", env: toolEnv, maxBuffer: 64 << 20 });
}

/**
 * The Debian package notices of the shared libraries `program` links.
 * Fails when a library cannot be found, belongs to no package, or its
 * package has no copyright file.
 * @param {string} program
 * @returns {NativePackageNotice[]}
 */
export function collectNativeNotices(program) {
  const needed = neededLibraries(run("readelf", ["-d", "-W", program]));
  const found = resolvedLibraries(run("ldd", [program]));

  /** @type {Map<string, string[]>} */
  const candidates = new Map();
  for (const soname of needed) {
    const path = found.get(soname);
    if (!path) throw new Error(`${program}: the dynamic loader does not find ${soname}`);
    candidates.set(soname, registeredPathCandidates(path, realpathSync(path)));
  }

  // dpkg exits with 1 when some candidates belong to no package; the others are still listed.
  const search = spawnSync("dpkg", ["-S", ...new Set([...candidates.values()].flat())], {
    encoding: "utf8",
    env: toolEnv,
    maxBuffer: 64 << 20,
  });
  if (search.error) throw search.error;
  const owners = packagesOfPaths(search.stdout);

  /** @type {Map<string, string[]>} */
  const libraries = new Map();
  for (const [soname, paths] of candidates) {
    const owner = paths.map((path) => owners.get(path)).find((name) => name !== undefined);
    if (!owner) throw new Error(`${soname} (${paths[0]}) belongs to no Debian package`);
    libraries.set(owner, [...(libraries.get(owner) ?? []), soname]);
  }

  const versions = new Map();
  if (libraries.size > 0) {
    const listing = run("dpkg-query", ["-W", "-f=${binary:Package}\\t${Version}\\n", ...libraries.keys()]);
    for (const line of listing.split("\n")) {
      const [name, version] = line.split("\t");
      if (name && version) versions.set(name, version);
    }
  }

  const notices = [...libraries].map(([owner, sonames]) => {
    const name = owner.replace(/:.*$/, "");
    const version = versions.get(owner) ?? versions.get(name);
    if (!version) throw new Error(`dpkg-query gives no version for ${owner}`);
    const copyrightFile = `/usr/share/doc/${name}/copyright`;
    if (!existsSync(copyrightFile)) throw new Error(`${name} has no ${copyrightFile}`);
    const text = readFileSync(copyrightFile, "utf8").replace(/\r\n?/g, "\n").trimEnd();
    if (text.trim() === "") throw new Error(`${copyrightFile} is empty`);
    return { name, version, libraries: [...new Set(sonames)].sort(), copyrightFile, text };
  });
  return notices.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

/**
 * Writes `text` to `path` unless the file already holds exactly that, through
 * a temporary file so that an interrupted build leaves no partial list.
 * @param {string} path
 * @param {string} text
 * @returns {boolean} whether the file was written
 */
export function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, "utf8") === text) return false;
  writeFileSync(`${path}.tmp`, text);
  renameSync(`${path}.tmp`, path);
  return true;
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [program, output] = process.argv.slice(2);
  if (!program || !output) {
    console.error("usage: node native-notices.mjs PROGRAM OUT.json");
    process.exit(2);
  }
  try {
    writeIfChanged(output, `${JSON.stringify({ packages: collectNativeNotices(program) })}\n`);
  } catch (error) {
    console.error(`native-notices: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  }
}
