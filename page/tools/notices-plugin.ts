// The page's open-source notices, written when the page is built: every npm
// package whose code ends up in the built page, and the Debian packages of
// the shared libraries the program links (listed beforehand by
// native-notices.mjs), each with its version and licence text.
//
// The text is the default export of the module "virtual:open-source-notices".
// A build always emits it as a chunk of its own ("open-source-notices-….js"),
// which the page loads only when the notices are opened; a static import of
// it fails the build. Which npm packages
// are bundled is known only once the bundle is complete, so the module is
// first emitted with a marker, and the marker is replaced when its chunk is
// rendered (before the chunk's file name hash is computed).

import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

export const noticesModule = "virtual:open-source-notices";
const resolvedNoticesModule = "\0open-source-notices";
const marker = "__VM_OPEN_SOURCE_NOTICES__";
const markerLiteral = new RegExp(`(["'\`])${marker}\\1`);

/** What the dev server and the unit tests get: the notices exist only in a build. */
export const unbuiltNoticesText = "The open-source notices are written when the page is built.";

/** One npm package in the bundle, with the licence files of its folder. */
export interface NpmPackageNotice {
  name: string;
  version: string;
  /** The package's declared licence, e.g. "MIT". */
  license: string;
  files: { name: string; text: string }[];
}

/** One Debian package of the program's shared libraries (see native-notices.mjs). */
export interface NativePackageNotice {
  name: string;
  version: string;
  libraries: string[];
  copyrightFile: string;
  text: string;
}

// Code that plugins write into the bundle under virtual module ids, by id prefix.
const helperPackages: ReadonlyArray<readonly [prefix: string, pkg: string]> = [
  ["\0vite/", "vite"],
  ["\0plugin-vue:", "@vitejs/plugin-vue"],
];

/**
 * The folder of the npm package that a bundled module comes from, or null for
 * the page's own modules. Modules that plugins create are given to the plugin's
 * package; an unknown one fails, since its licence could not be named.
 */
export function packageFolderOf(moduleId: string, root: string): string | null {
  if (moduleId === resolvedNoticesModule) return null;
  if (moduleId.startsWith("\0")) {
    const helper = helperPackages.find(([prefix]) => moduleId.startsWith(prefix));
    if (!helper) {
      throw new Error(`cannot tell which npm package the bundled module ${JSON.stringify(moduleId)} comes from`);
    }
    return join(root, "node_modules", helper[1]);
  }
  const path = moduleId.split("?")[0] ?? moduleId;
  const at = path.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const start = at + "/node_modules/".length;
  const parts = path.slice(start).split("/");
  const length = parts[0]?.startsWith("@") ? 2 : 1;
  return path.slice(0, start) + parts.slice(0, length).join("/");
}

function compare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function normalized(text: string): string {
  return text.replace(/\r\n?/g, "\n").trimEnd();
}

function declaredLicense(manifest: Record<string, unknown>): string {
  const license = manifest.license;
  if (typeof license === "string" && license !== "") return license;
  if (license && typeof license === "object" && typeof (license as { type?: unknown }).type === "string") {
    return (license as { type: string }).type;
  }
  return "see the license text";
}

/** Reads one package folder: name, version, declared licence and its licence and notice files. */
export function readNpmPackage(folder: string): NpmPackageNotice {
  const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8")) as Record<string, unknown>;
  const name = typeof manifest.name === "string" ? manifest.name : folder;
  const version = typeof manifest.version === "string" ? manifest.version : "";
  const files = readdirSync(folder)
    .filter((file) => /^(licen[cs]e|copying|notice)([.-].*)?$/i.test(file))
    .sort((a, b) => compare(a.toLowerCase(), b.toLowerCase()) || compare(a, b))
    .map((file) => ({ name: file, text: normalized(readFileSync(join(folder, file), "utf8")) }))
    .filter((file) => file.text.trim() !== "");
  if (files.length === 0) throw new Error(`${name} ${version}: no licence text in ${folder}`);
  return { name, version, license: declaredLicense(manifest), files };
}

/** The npm packages that the given bundled modules come from, sorted by name and version. */
export function npmNotices(moduleIds: Iterable<string>, root: string): NpmPackageNotice[] {
  const folders = new Set<string>();
  for (const id of moduleIds) {
    const folder = packageFolderOf(id, root);
    if (folder !== null) folders.add(folder);
  }
  const byKey = new Map<string, NpmPackageNotice>();
  for (const folder of folders) {
    const notice = readNpmPackage(folder);
    byKey.set(`${notice.name}@${notice.version}`, notice);
  }
  return [...byKey.values()].sort((a, b) => compare(a.name, b.name) || compare(a.version, b.version));
}

/** Reads the list that native-notices.mjs wrote. */
export function readNativeNotices(path: string): NativePackageNotice[] {
  const data = JSON.parse(readFileSync(path, "utf8")) as { packages?: unknown };
  if (!Array.isArray(data.packages)) throw new Error(`${path}: no package list`);
  return data.packages as NativePackageNotice[];
}

const rule = "=".repeat(80);

/**
 * The notices text. Deterministic: the same packages give the same text in
 * any input order. `native` is null when the page is built without the
 * program, and the text then says so.
 */
export function renderNotices(npm: readonly NpmPackageNotice[], native: readonly NativePackageNotice[] | null): string {
  const pages = [...npm].sort((a, b) => compare(a.name, b.name) || compare(a.version, b.version));
  const libraries = native && [...native].sort((a, b) => compare(a.name, b.name));
  const out: string[] = [
    "This build contains the open-source components listed below. The copyright and license text of each follows the list.",
    "",
    "Bundled into the page (npm packages):",
    ...pages.map((item) => `  ${item.name} ${item.version} (${item.license})`),
    "",
    "Shared libraries of the program (Debian packages):",
    ...(libraries
      ? libraries.map((item) => `  ${item.name} ${item.version}: ${[...item.libraries].sort().join(", ")}`)
      : ["  (not listed: this page was built without the program)"]),
  ];
  for (const item of pages) {
    out.push("", rule, `npm package ${item.name} ${item.version}`, `License: ${item.license}`);
    for (const file of item.files) out.push(`File: ${file.name}`, "", file.text, "");
    out.pop();
  }
  for (const item of libraries ?? []) {
    out.push(
      "",
      rule,
      `Debian package ${item.name} ${item.version}`,
      `Shared libraries: ${[...item.libraries].sort().join(", ")}`,
      `File: ${item.copyrightFile}`,
      "",
      normalized(item.text),
    );
  }
  return `${out.join("\n")}\n`;
}

export interface NoticesOptions {
  /** The list written by native-notices.mjs; without it the notices say that the libraries are not listed. */
  nativeNotices?: string;
}

/** The Vite plugin that provides "virtual:open-source-notices". */
export function openSourceNotices(options: NoticesOptions = {}): Plugin {
  let root = process.cwd();
  let building = false;
  let native: NativePackageNotice[] | null = null;
  return {
    name: "vm-open-source-notices",
    configResolved(config) {
      root = config.root;
      building = config.command === "build";
    },
    buildStart() {
      if (!building) return;
      // The app build drops the exports of entries unless told to keep them.
      this.emitFile({ type: "chunk", id: noticesModule, name: "open-source-notices", preserveSignature: "strict" });
      if (options.nativeNotices) {
        native = readNativeNotices(options.nativeNotices);
      } else {
        native = null;
        this.warn("no list of the program's shared libraries (VM_NATIVE_NOTICES): the notices leave them out");
      }
    },
    resolveId(id) {
      return id === noticesModule ? resolvedNoticesModule : null;
    },
    load(id) {
      if (id !== resolvedNoticesModule) return null;
      return `export default ${JSON.stringify(building ? marker : unbuiltNoticesText)};\n`;
    },
    renderChunk(code, chunk, _output, meta) {
      if (chunk.facadeModuleId !== resolvedNoticesModule) return null;
      const moduleIds = Object.values(meta.chunks).flatMap((item) => item.moduleIds);
      const text = renderNotices(npmNotices(moduleIds, root), native);
      if (!markerLiteral.test(code)) this.error("the notices module lost its marker");
      return { code: code.replace(markerLiteral, () => JSON.stringify(text)), map: null };
    },
    generateBundle(_output, bundle) {
      for (const item of Object.values(bundle)) {
        if (item.type === "chunk" && item.code.includes(marker)) {
          this.error(`${item.fileName}: ${noticesModule} must be imported only dynamically, as a chunk of its own`);
        }
      }
    },
  };
}
