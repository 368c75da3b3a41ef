// The page's open-source notices, written when the page is built: every npm
// package whose code ends up in the built page, and the Debian packages of
// the shared libraries the program links (listed beforehand by
// native-notices.mjs), each with its version and licence texts.
//
// They are the default exports of two modules: "virtual:open-source-notices",
// the list of the components (a few kilobytes), and
// "virtual:open-source-notice-texts", the licence texts that the list refers
// to by index, each distinct text once (about a megabyte). A build always
// emits each as a chunk of its own ("open-source-notices-….js",
// "open-source-notice-texts-….js"), which the page loads only when the
// notices, and then a component's text, are opened; a static import of
// either fails the build. Which npm packages are bundled is known only once
// the bundle is complete, so the modules are first emitted with a marker,
// and the marker is replaced when their chunks are rendered (before the
// chunks' file name hashes are computed).

import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";
import type { NoticeComponent, NoticeTexts, OpenSourceNotices } from "../src/about/notices";

/** A virtual module of the notices, and the name of its chunk. */
interface NoticesModule {
  id: string;
  resolved: string;
  chunk: string;
  marker: string;
  /** What a build puts in place of the marker, given the notices. */
  value: (notices: BuiltNotices) => unknown;
  /** What the dev server and the unit tests get: the notices exist only in a build. */
  unbuilt: unknown;
}

/** Both modules' contents, made together so that the list's indexes fit the texts. */
export interface BuiltNotices {
  list: OpenSourceNotices;
  texts: NoticeTexts;
}

/** Said in place of the list by the dev server and the unit tests. */
const unbuiltNoticesText = "The open-source notices are written when the page is built.";

const modules: readonly NoticesModule[] = [
  {
    id: "virtual:open-source-notices",
    resolved: "\0open-source-notices",
    chunk: "open-source-notices",
    marker: "__VM_OPEN_SOURCE_NOTICES__",
    value: (notices) => notices.list,
    unbuilt: { intro: unbuiltNoticesText, groups: [] } satisfies OpenSourceNotices,
  },
  {
    id: "virtual:open-source-notice-texts",
    resolved: "\0open-source-notice-texts",
    chunk: "open-source-notice-texts",
    marker: "__VM_OPEN_SOURCE_NOTICE_TEXTS__",
    value: (notices) => notices.texts,
    unbuilt: [] satisfies NoticeTexts,
  },
];

const markerLiteral = (marker: string) => new RegExp(`(["'\`])${marker}\\1`);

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
  if (modules.some((module) => module.resolved === moduleId)) return null;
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

/**
 * The notices' list and texts. Deterministic: the same packages give the
 * same notices in any input order. `native` is null when the page is built
 * without the program, and the list then says so.
 */
export function buildNotices(npm: readonly NpmPackageNotice[], native: readonly NativePackageNotice[] | null): BuiltNotices {
  const texts: string[] = [];
  const indexOf = new Map<string, number>();
  const textIndex = (text: string) => {
    let index = indexOf.get(text);
    if (index === undefined) {
      index = texts.push(text) - 1;
      indexOf.set(text, index);
    }
    return index;
  };
  const pages: NoticeComponent[] = [...npm]
    .sort((a, b) => compare(a.name, b.name) || compare(a.version, b.version))
    .map((item) => ({
      name: item.name,
      version: item.version,
      summary: item.license,
      files: item.files.map((file) => ({ name: file.name, text: textIndex(file.text) })),
    }));
  const libraries: NoticeComponent[] = [...(native ?? [])]
    .sort((a, b) => compare(a.name, b.name))
    .map((item) => ({
      name: item.name,
      version: item.version,
      summary: [...item.libraries].sort().join(", "),
      files: [{ name: item.copyrightFile, text: textIndex(normalized(item.text)) }],
    }));
  return {
    list: {
      intro: "This build contains the open-source components listed below, each with its copyright and license text.",
      groups: [
        { title: "Bundled into the page (npm packages)", note: null, components: pages },
        {
          title: "Shared libraries of the program (Debian packages)",
          note: native ? null : "Not listed: this page was built without the program.",
          components: libraries,
        },
      ],
    },
    texts,
  };
}

export interface NoticesOptions {
  /** The list written by native-notices.mjs; without it the notices say that the libraries are not listed. */
  nativeNotices?: string;
}

/** The Vite plugin that provides the two notices modules. */
export function openSourceNotices(options: NoticesOptions = {}): Plugin {
  let root = process.cwd();
  let building = false;
  let native: NativePackageNotice[] | null = null;
  let built: BuiltNotices | null = null;
  return {
    name: "vm-open-source-notices",
    configResolved(config) {
      root = config.root;
      building = config.command === "build";
    },
    buildStart() {
      if (!building) return;
      // The app build drops the exports of entries unless told to keep them.
      for (const module of modules) {
        this.emitFile({ type: "chunk", id: module.id, name: module.chunk, preserveSignature: "strict" });
      }
      if (options.nativeNotices) {
        native = readNativeNotices(options.nativeNotices);
      } else {
        native = null;
        this.warn("no list of the program's shared libraries (VM_NATIVE_NOTICES): the notices leave them out");
      }
    },
    resolveId(id) {
      return modules.find((module) => module.id === id)?.resolved ?? null;
    },
    load(id) {
      const module = modules.find((item) => item.resolved === id);
      if (!module) return null;
      return `export default ${JSON.stringify(building ? module.marker : module.unbuilt)};\n`;
    },
    renderStart() {
      built = null;
    },
    renderChunk(code, chunk, _output, meta) {
      const module = modules.find((item) => item.resolved === chunk.facadeModuleId);
      if (!module) return null;
      if (built === null) {
        const moduleIds = Object.values(meta.chunks).flatMap((item) => item.moduleIds);
        built = buildNotices(npmNotices(moduleIds, root), native);
      }
      const literal = markerLiteral(module.marker);
      if (!literal.test(code)) this.error(`${module.id} lost its marker`);
      const value = JSON.stringify(module.value(built));
      return { code: code.replace(literal, () => value), map: null };
    },
    generateBundle(_output, bundle) {
      for (const item of Object.values(bundle)) {
        for (const module of modules) {
          if (item.type === "chunk" && item.code.includes(module.marker)) {
            this.error(`${item.fileName}: ${module.id} must be imported only dynamically, as a chunk of its own`);
          }
        }
      }
    },
  };
}
