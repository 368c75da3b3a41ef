// @vitest-environment node
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import {
  fillPlaceholders,
  formatSize,
  knownUpdateErrors,
  maintenanceErrorKey,
  nativeCatalogs,
  normalizeUpdateError,
  supportedLanguages,
  translateBackendMessage,
  uiCatalogs,
  updateErrorKey,
} from "../src/i18n";

// The contract between native code and the page: every text and code that
// native code can send, as its table program prints them (built by the dev
// preset), is one the page recognises.

interface NativeTable {
  frames: string[];
  maintenanceTexts: string[];
  updater: { errorCodes: string[]; refusalCodes: string[] };
}

const root = fileURLToPath(new URL("../..", import.meta.url));
const tablePath = process.env.VM_NATIVE_MESSAGE_TABLE ?? join(root, "build/dev/src/lib/vm_native_message_table");
// Without the program the test cannot run; the suite script names it, so
// there a missing program fails instead of skipping.
const runnable = existsSync(tablePath) || process.env.VM_NATIVE_MESSAGE_TABLE !== undefined;
if (!runnable) console.warn(`Skipping the native message contract: ${tablePath} is missing (build the dev preset first).`);

const english = nativeCatalogs.en as Readonly<Record<string, string>>;
const han = /\p{Script=Han}/u;
const cancelled = "操作已取消。";
const manifestLost = "状态清单也未能保存：{detail}";
const systemError = "Permission denied (os error 13)";

// What a real failure fills into a frame: a display path, a clip or file
// name, numbers, a nested native message and a second one with a system text.
const sampleParts = {
  path: "/media/you/USB/Music/01 Intro.mp3",
  name: "USB-Velmarine-Test-03-tone.mp3",
  count: "3",
  needed: "1670259",
  available: "1024",
  detail: cancelled,
  extra: fillPlaceholders(manifestLost, { detail: systemError }),
};

/** The sample in `language`, built from the catalog's own texts. */
function expectedTranslation(key: string, language: string): string {
  const catalog = nativeCatalogs[language] as Readonly<Record<string, string>>;
  return fillPlaceholders(catalog[key] as string, {
    ...sampleParts,
    needed: formatSize(Number(sampleParts.needed), language),
    available: formatSize(Number(sampleParts.available), language),
    detail: catalog[cancelled] as string,
    extra: fillPlaceholders(catalog[manifestLost] as string, { detail: systemError }),
  });
}

/** The string literals of a C++ source, adjacent ones joined, escapes read. */
function stringLiterals(source: string): string[] {
  const literals: string[] = [];
  let joined: string | null = null;
  let i = 0;
  const flush = () => {
    if (joined !== null) literals.push(joined);
    joined = null;
  };
  while (i < source.length) {
    const c = source[i] as string;
    if (source.startsWith("//", i)) {
      const end = source.indexOf("\n", i);
      i = end < 0 ? source.length : end;
    } else if (source.startsWith("/*", i)) {
      const end = source.indexOf("*/", i + 2);
      i = end < 0 ? source.length : end + 2;
    } else if (c === "R" && source[i + 1] === '"' && !/\w/.test(source[i - 1] ?? "")) {
      const open = source.indexOf("(", i);
      const delimiter = source.slice(i + 2, open);
      const close = source.indexOf(`)${delimiter}"`, open);
      joined = (joined ?? "") + source.slice(open + 1, close);
      i = close + delimiter.length + 2;
    } else if (c === '"') {
      let text = "";
      i += 1;
      while (i < source.length && source[i] !== '"') {
        if (source[i] === "\\") {
          const escaped = source[i + 1] as string;
          text += escaped === "n" ? "\n" : escaped === "t" ? "\t" : escaped;
          i += 2;
        } else {
          text += source[i];
          i += 1;
        }
      }
      joined = (joined ?? "") + text;
      i += 1;
    } else if (c === "'" && !/[0-9A-Fa-f]/.test(source[i - 1] ?? "")) {
      // A character literal (a quote after a digit separates digits).
      i += source[i + 1] === "\\" ? 4 : 3;
      flush();
    } else {
      if (!/\s/.test(c)) flush();
      i += 1;
    }
  }
  flush();
  return literals;
}

/** The C++ sources of the program (tests and test helpers left out). */
function cppSources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === "testing" ? [] : cppSources(path);
    return /\.(cc|h)$/.test(entry.name) && !/_test(_support)?\.(cc|h)$/.test(entry.name) ? [path] : [];
  });
}

describe.skipIf(!runnable)("the native message contract", () => {
  let table: NativeTable;
  beforeAll(() => {
    table = JSON.parse(execFileSync(tablePath, { encoding: "utf8" })) as NativeTable;
  });

  it("every frame native code sends is a key of the native-message catalog", () => {
    expect(table.frames.length).toBeGreaterThan(0);
    expect(table.frames.filter((frame) => !Object.hasOwn(english, frame))).toEqual([]);
  });

  // Each fixed piece of a Chinese literal (the text between its "{}") must
  // stand in a frame: a literal that is a whole frame, a lead-in or a part
  // that the code fills into another frame all pass, a text the table lacks
  // does not.
  it("every Chinese text in the C++ sources belongs to a frame of the table", () => {
    const frames = table.frames.map((frame) => frame.replace(/\{[A-Za-z0-9_]+\}/g, "{}"));
    const sources = [...cppSources(join(root, "core/src")), ...cppSources(join(root, "src"))];
    const inFrames = (literal: string) =>
      literal.split("{}").every((piece) => !han.test(piece) || frames.some((frame) => frame.includes(piece)));
    const missing = sources.flatMap((path) =>
      stringLiterals(readFileSync(path, "utf8"))
        .filter((literal) => han.test(literal) && !inFrames(literal))
        .map((literal) => `${path.slice(root.length)}: ${literal}`),
    );
    expect(sources.length).toBeGreaterThan(10);
    expect(missing).toEqual([]);
  });

  it.each(supportedLanguages.map((language) => language.code))("a filled-in sample of every frame translates fully in %s", (code) => {
    const wrong = table.frames.flatMap((frame) => {
      const text = fillPlaceholders(frame, sampleParts);
      const translated = translateBackendMessage(text, code);
      const expected = expectedTranslation(frame, code);
      const leftover = ["en", "es", "fr", "vi", "th"].includes(code) && han.test(translated);
      return translated !== expected || leftover ? [`${text}\n  got ${translated}\n  want ${expected}`] : [];
    });
    expect(wrong).toEqual([]);
  });

  it("every maintenance text maps to an interface message; only io and task_failed to the general one", () => {
    expect(table.maintenanceTexts.length).toBeGreaterThan(20);
    const wrong = table.maintenanceTexts.filter((text) => {
      const error = maintenanceErrorKey(text);
      if (error === null || !Object.hasOwn(uiCatalogs.en, error.key)) return true;
      const general = /^maintenance:(io|task_failed)(:|$)/.test(text);
      return (error.key === "maintenance.errorFailed") !== general;
    });
    expect(wrong).toEqual([]);
  });

  it("every stored updater failure keeps its own message and every refusal has one", () => {
    const known: readonly string[] = knownUpdateErrors;
    for (const code of table.updater.errorCodes) {
      expect(known, code).toContain(code);
      expect(normalizeUpdateError(code), code).toBe(code);
      expect(updateErrorKey(code), code).not.toBe("update.stateFailed");
    }
    for (const code of table.updater.refusalCodes) {
      expect(Object.hasOwn(uiCatalogs.en, updateErrorKey(normalizeUpdateError(code))), code).toBe(true);
    }
  });
});
