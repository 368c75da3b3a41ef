// @vitest-environment node
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build, type Plugin } from "vite";
import type { RollupOutput } from "rollup";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  collectNativeNotices,
  neededLibraries,
  packagesOfPaths,
  registeredPathCandidates,
  resolvedLibraries,
} from "../tools/native-notices.mjs";
import {
  buildNotices,
  npmNotices,
  packageFolderOf,
  readNpmPackage,
  type BuiltNotices,
  type NativePackageNotice,
  type NpmPackageNotice,
} from "../tools/notices-plugin";
import { textPieces } from "../src/about/notices";

const pageDir = fileURLToPath(new URL("..", import.meta.url));
const root = join(pageDir, "..");
const scratch = mkdtempSync(join(tmpdir(), "vm-notices-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

// Each component of the notices by group, with its summary and its files'
// texts looked up.
function components({ list, texts }: BuiltNotices) {
  return list.groups.map((group) =>
    group.components.map((component) => ({
      heading: `${component.name} ${component.version}`,
      summary: component.summary,
      files: component.files.map((file) => ({ name: file.name, text: texts[file.text] })),
    })),
  );
}

// The default export of a built module, imported by Node as an ES module.
function defaultExport(file: string): unknown {
  const script = "import(process.argv[1]).then((module) => process.stdout.write(JSON.stringify(module.default)))";
  const json = execFileSync(process.execPath, ["--input-type=module", "-e", script, pathToFileURL(file).href], {
    encoding: "utf8",
    maxBuffer: 64 << 20,
  });
  return JSON.parse(json);
}

function needed(program: string): string[] {
  return neededLibraries(execFileSync("readelf", ["-d", "-W", program], { encoding: "utf8" }));
}

describe("packageFolderOf", () => {
  it.each([
    { id: "/p/node_modules/vue/dist/vue.runtime.esm-bundler.js", folder: "/p/node_modules/vue" },
    { id: "/p/node_modules/@vue/shared/dist/shared.esm-bundler.js", folder: "/p/node_modules/@vue/shared" },
    { id: "/p/node_modules/a/node_modules/@s/b/index.js", folder: "/p/node_modules/a/node_modules/@s/b" },
    { id: "/p/node_modules/x/Widget.vue?vue&type=style&index=0&lang.css", folder: "/p/node_modules/x" },
    { id: "\0vite/preload-helper.js", folder: "/p/node_modules/vite" },
    { id: "\0plugin-vue:export-helper", folder: "/p/node_modules/@vitejs/plugin-vue" },
    { id: "/p/src/App.vue", folder: null },
    { id: "/p/index.html?html-proxy&inline-css&index=1.css", folder: null },
    { id: "\0open-source-notices", folder: null },
  ])("$id comes from $folder", ({ id, folder }) => {
    expect(packageFolderOf(id, "/p")).toBe(folder);
  });

  it("refuses a plugin's module whose package it cannot name", () => {
    expect(() => packageFolderOf("\0commonjsHelpers.js", "/p")).toThrow("cannot tell which npm package");
  });
});

describe("readNpmPackage", () => {
  function fixture(name: string, files: Record<string, string>): string {
    const folder = join(scratch, name);
    mkdirSync(folder, { recursive: true });
    for (const [file, text] of Object.entries(files)) writeFileSync(join(folder, file), text);
    return folder;
  }

  it("takes the licence and notice files in name order, with line ends normalised", () => {
    const folder = fixture("both", {
      "package.json": JSON.stringify({ name: "both", version: "1.2.3", license: { type: "Apache-2.0" } }),
      NOTICE: "Notice text\r\n",
      "LICENSE.txt": "Licence text\r\n\r\n",
      "README.md": "not a licence",
    });
    expect(readNpmPackage(folder)).toEqual({
      name: "both",
      version: "1.2.3",
      license: "Apache-2.0",
      files: [
        { name: "LICENSE.txt", text: "Licence text" },
        { name: "NOTICE", text: "Notice text" },
      ],
    });
  });

  it.each<{ label: string; files: Record<string, string> }>([
    { label: "no licence file", files: {} },
    { label: "an empty licence file", files: { LICENSE: " \n" } },
  ])("fails for a package with $label", ({ label, files }) => {
    const folder = fixture(label.replace(/ /g, "-"), {
      "package.json": JSON.stringify({ name: "bare", version: "0.1.0", license: "MIT" }),
      ...files,
    });
    expect(() => readNpmPackage(folder)).toThrow("bare 0.1.0: no licence text");
  });
});

describe("buildNotices", () => {
  const npm: NpmPackageNotice[] = [
    { name: "vue", version: "3.5.0", license: "MIT", files: [{ name: "LICENSE", text: "MIT text" }] },
    {
      name: "@vue/shared",
      version: "3.5.0",
      license: "MIT",
      files: [
        { name: "LICENSE", text: "MIT text" },
        { name: "NOTICE", text: "Notice" },
      ],
    },
  ];
  const native: NativePackageNotice[] = [
    { name: "zlib1g", version: "1:1.2", libraries: ["libz.so.1"], copyrightFile: "/usr/share/doc/zlib1g/copyright", text: "zlib" },
    {
      name: "libc6",
      version: "2.36",
      libraries: ["libm.so.6", "libc.so.6"],
      copyrightFile: "/usr/share/doc/libc6/copyright",
      text: "glibc\r\n",
    },
    { name: "libc-bin", version: "2.36", libraries: ["libx.so.1"], copyrightFile: "/usr/share/doc/libc-bin/copyright", text: "glibc" },
  ];

  it("lists the components by kind and name, the same whatever the order of its input", () => {
    const notices = buildNotices(npm, native);
    expect(buildNotices([...npm].reverse(), [...native].reverse())).toEqual(notices);
    expect(notices.list.groups.map((group) => [group.title, group.note])).toEqual([
      ["Bundled into the page (npm packages)", null],
      ["Shared libraries of the program (Debian packages)", null],
    ]);
    expect(components(notices)).toEqual([
      [
        {
          heading: "@vue/shared 3.5.0",
          summary: "MIT",
          files: [
            { name: "LICENSE", text: "MIT text" },
            { name: "NOTICE", text: "Notice" },
          ],
        },
        { heading: "vue 3.5.0", summary: "MIT", files: [{ name: "LICENSE", text: "MIT text" }] },
      ],
      [
        { heading: "libc-bin 2.36", summary: "libx.so.1", files: [{ name: "/usr/share/doc/libc-bin/copyright", text: "glibc" }] },
        { heading: "libc6 2.36", summary: "libc.so.6, libm.so.6", files: [{ name: "/usr/share/doc/libc6/copyright", text: "glibc" }] },
        { heading: "zlib1g 1:1.2", summary: "libz.so.1", files: [{ name: "/usr/share/doc/zlib1g/copyright", text: "zlib" }] },
      ],
    ]);
  });

  it("keeps each distinct text once, shared by the components that carry it", () => {
    expect(buildNotices(npm, native).texts).toEqual(["MIT text", "Notice", "glibc", "zlib"]);
  });

  it("says so when the page is built without the program", () => {
    const { list } = buildNotices(npm, null);
    expect(list.groups[1]).toEqual({
      title: "Shared libraries of the program (Debian packages)",
      note: "Not listed: this page was built without the program.",
      components: [],
    });
  });
});

describe("textPieces", () => {
  const lines = (count: number, end = "") => Array.from({ length: count }, (_, k) => `line ${k + 1}`).join("\n") + end;
  it.each([
    { label: "an empty text", text: "", counts: [1] },
    { label: "one line", text: "MIT", counts: [1] },
    { label: "exactly one piece", text: lines(40), counts: [40] },
    { label: "one line more", text: lines(41), counts: [40, 1] },
    { label: "a text that ends with its line break", text: lines(80, "\n"), counts: [40, 40, 1] },
  ])("$label: pieces of at most 40 lines that give the text back", ({ text, counts }) => {
    const pieces = textPieces(text);
    expect(pieces.map((piece) => piece.lines)).toEqual(counts);
    expect(pieces.map((piece) => piece.text).join("")).toBe(text);
    for (const piece of pieces) expect(piece.text.replace(/\n$/, "").split("\n")).toHaveLength(piece.lines);
  });
});

// These read the program's dynamic section and ask dpkg about each of its
// libraries, which takes seconds on a busy machine.
describe("the program's libraries", { timeout: 60_000 }, () => {
  it("reads the NEEDED entries of the dynamic section", () => {
    const section = [
      "Dynamic section at offset 0x239aaf0 contains 66 entries:",
      "  Tag        Type                         Name/Value",
      " 0x0000000000000001 (NEEDED)             Shared library: [libtag.so.1]",
      " 0x000000000000000e (SONAME)             Library soname: [libself.so.1]",
      " 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]",
    ].join("\n");
    expect(neededLibraries(section)).toEqual(["libtag.so.1", "libc.so.6"]);
  });

  it("maps each library to where the loader finds it", () => {
    const ldd = [
      "\tlinux-vdso.so.1 (0x00007ffd)",
      "\tlibtag.so.1 => /lib/x86_64-linux-gnu/libtag.so.1 (0x00007ff1)",
      "\tlibgone.so.2 => not found",
      "\t/lib64/ld-linux-x86-64.so.2 (0x00007ff2)",
    ].join("\n");
    expect([...resolvedLibraries(ldd)]).toEqual([
      ["libtag.so.1", "/lib/x86_64-linux-gnu/libtag.so.1"],
      ["libgone.so.2", null],
      ["ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.2"],
    ]);
  });

  it("reads the owners of files, skipping diversions and keeping the first of shared owners", () => {
    const dpkg = [
      "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6",
      "diversion by dash from: /bin/sh",
      "libfoo1:amd64, libfoo1:i386: /usr/lib/x86_64-linux-gnu/libfoo.so.1",
    ].join("\n");
    expect([...packagesOfPaths(dpkg)]).toEqual([
      ["/lib/x86_64-linux-gnu/libc.so.6", "libc6:amd64"],
      ["/usr/lib/x86_64-linux-gnu/libfoo.so.1", "libfoo1:amd64"],
    ]);
  });

  it("looks a library up under its soname and its file, with and without /usr", () => {
    expect(
      registeredPathCandidates("/lib/x86_64-linux-gnu/libasan.so.8", "/usr/lib/x86_64-linux-gnu/libasan.so.8.0.0"),
    ).toEqual([
      "/lib/x86_64-linux-gnu/libasan.so.8",
      "/usr/lib/x86_64-linux-gnu/libasan.so.8",
      "/usr/lib/x86_64-linux-gnu/libasan.so.8.0.0",
      "/lib/x86_64-linux-gnu/libasan.so.8.0.0",
    ]);
  });

  it("gives every library of a real program a Debian package with its copyright text", () => {
    const program = process.execPath;
    const notices = collectNativeNotices(program);
    expect(notices.flatMap((item) => item.libraries).sort()).toEqual([...new Set(needed(program))].sort());
    for (const item of notices) {
      expect(item.version).not.toBe("");
      expect(item.text.trim()).not.toBe("");
    }
  });
});

// The page as the build makes it, with one more entry that imports the
// notices the way the About page does, and a record of every module that
// went into the bundle.
describe("the built page", { timeout: 60_000 }, () => {
  const defaultProgram = join(root, "build/dev/src/host/usb-velmarine");
  const program = process.env.VM_PROGRAM ?? (existsSync(defaultProgram) ? defaultProgram : process.execPath);
  const outDir = join(scratch, "dist");
  const nativeList = join(scratch, "native-notices.json");
  const bundled = new Set<string>();
  let output: RollupOutput;
  let notices: BuiltNotices;
  let listFile: string;
  let textsFile: string;

  const recorder: Plugin = {
    name: "record-bundled-modules",
    generateBundle(_options, bundle) {
      for (const item of Object.values(bundle)) if (item.type === "chunk") item.moduleIds.forEach((id) => bundled.add(id));
    },
  };

  beforeAll(async () => {
    execFileSync(process.execPath, [join(pageDir, "tools/native-notices.mjs"), program, nativeList]);
    const saved = process.env.VM_NATIVE_NOTICES;
    const savedMode = process.env.NODE_ENV;
    process.env.VM_NATIVE_NOTICES = nativeList;
    // Vitest sets NODE_ENV to "test", under which the Vue plugin compiles
    // components for development; the program's page is a production build.
    process.env.NODE_ENV = "production";
    try {
      output = (await build({
        configFile: join(pageDir, "vite.config.ts"),
        root: pageDir,
        mode: "production",
        logLevel: "silent",
        plugins: [recorder],
        build: {
          outDir,
          rollupOptions: {
            input: { index: join(pageDir, "index.html"), about: join(pageDir, "src/about/notices.ts") },
            preserveEntrySignatures: "strict",
          },
        },
      })) as RollupOutput;
    } finally {
      if (saved === undefined) delete process.env.VM_NATIVE_NOTICES;
      else process.env.VM_NATIVE_NOTICES = saved;
      if (savedMode === undefined) delete process.env.NODE_ENV;
      else process.env.NODE_ENV = savedMode;
    }
    const fileOf = (name: string) => output.output.find((item) => item.type === "chunk" && item.name === name)?.fileName ?? "";
    listFile = fileOf("open-source-notices");
    textsFile = fileOf("open-source-notice-texts");
    notices = {
      list: defaultExport(join(outDir, listFile)) as BuiltNotices["list"],
      texts: defaultExport(join(outDir, textsFile)) as BuiltNotices["texts"],
    };
  }, 120_000);

  it("keeps the list and the texts in chunks of their own that are only imported on demand", () => {
    expect(listFile).toMatch(/^assets\/open-source-notices-[\w-]{8}\.js$/);
    expect(textsFile).toMatch(/^assets\/open-source-notice-texts-[\w-]{8}\.js$/);
    const chunks = output.output.flatMap((item) => (item.type === "chunk" ? [item] : []));
    for (const chunk of chunks) expect(chunk.imports).not.toEqual(expect.arrayContaining([expect.stringMatching(/open-source-notice/)]));
    const about = chunks.find((chunk) => chunk.name === "about");
    expect(about?.dynamicImports).toEqual([listFile, textsFile]);
    const main = chunks.find((chunk) => chunk.name === "App");
    expect(main?.code).not.toContain("Debian packages");
    expect(readFileSync(join(outDir, "index.html"), "utf8")).not.toContain("open-source-notice");
    // The list is what opening the notices waits for: small beside the texts.
    expect(statSync(join(outDir, listFile)).size * 20).toBeLessThan(statSync(join(outDir, textsFile)).size);
  });

  it("lists every bundled npm package with its version and licence text", () => {
    const expected = npmNotices(bundled, pageDir).map((item) => `${item.name} ${item.version}`);
    expect(expected).toEqual(expect.arrayContaining(["vue " + readNpmPackage(join(pageDir, "node_modules/vue")).version]));
    const listed = components(notices)[0] ?? [];
    expect(listed.map((item) => item.heading)).toEqual(expected);
    for (const item of listed) for (const file of item.files) expect(file.text?.trim()).toBeTruthy();
    // Every package folder behind a bundled module, found independently of the plugin.
    for (const id of bundled) {
      const match = /\/node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id);
      if (match) expect(listed.some((item) => item.heading.startsWith(`${match[1]} `))).toBe(true);
    }
  });

  it("lists every library the program links under a Debian package with its licence text", () => {
    const listed = components(notices)[1] ?? [];
    for (const library of needed(program)) {
      const item = listed.find((component) => component.summary.split(", ").includes(library));
      expect(item, library).toBeDefined();
      expect(item?.files[0]?.text?.trim()).toBeTruthy();
    }
  });

  it("does not rewrite the list of libraries when nothing changed", () => {
    const before = statSync(nativeList).mtimeMs;
    const text = readFileSync(nativeList, "utf8");
    execFileSync(process.execPath, [join(pageDir, "tools/native-notices.mjs"), program, nativeList]);
    expect(readFileSync(nativeList, "utf8")).toBe(text);
    expect(statSync(nativeList).mtimeMs).toBe(before);
  });

  // The page that CMake built into the program, against the program itself:
  // its notices were made from the link probe, so this checks that the probe
  // links what the program links, and that the build is reproducible.
  const builtDist = process.env.VM_PAGE_DIST ?? join(root, "build/dev/config/page-dist");
  const builtProgram = process.env.VM_PROGRAM ?? defaultProgram;
  const cmakeBuilt = existsSync(builtDist) && existsSync(builtProgram);
  const required = process.env.VM_PAGE_DIST !== undefined || process.env.VM_PROGRAM !== undefined;
  if (!cmakeBuilt && !required) console.warn(`Skipping the check of the built program: build the dev preset first.`);

  it.runIf(cmakeBuilt || required)("the program's own page carries the same notices", () => {
    const files = readdirSync(join(builtDist, "assets")).filter((file) => file.startsWith("open-source-notice")).sort();
    expect(files).toEqual([textsFile, listFile].map((file) => file.slice("assets/".length)).sort());
    for (const file of files) {
      expect(readFileSync(join(builtDist, "assets", file), "utf8")).toBe(readFileSync(join(outDir, "assets", file), "utf8"));
    }
  });
});
