// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { loadModule } from "../src/startup/loader";

// The test plays the browser's part with a document of its own that loads
// nothing: it finishes each link's load itself.
class FakeLink extends EventTarget {
  rel = "";
  href = "";
  getAttribute(name: string): string | null {
    return name === "href" ? this.href : null;
  }
}

let appended: FakeLink[];
let doc: Document;

function links(): Array<[string, string]> {
  return appended.map((l) => [l.rel, l.href]);
}

function finish(href: string, event: "load" | "error") {
  const link = appended.find((l) => l.href === href);
  expect(link, `a link for ${href}`).toBeDefined();
  link!.dispatchEvent(new Event(event));
}

// Lets pending promise callbacks run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("loadModule", () => {
  beforeEach(() => {
    appended = [];
    doc = {
      head: {
        querySelectorAll: () => appended,
        appendChild: (link: FakeLink) => appended.push(link),
      },
      createElement: () => new FakeLink(),
    } as unknown as Document;
  });

  it("preloads scripts and style sheets before it imports the module", async () => {
    const imported: string[] = [];
    const loading = loadModule(
      async () => {
        imported.push("help");
        return { name: "help" };
      },
      ["/assets/vue.js", "/assets/help.css"],
      doc,
    );

    await settle();
    expect(links()).toEqual([
      ["modulepreload", "/assets/vue.js"],
      ["stylesheet", "/assets/help.css"],
    ]);
    finish("/assets/vue.js", "load");
    await settle();
    expect(imported).toEqual([]);
    finish("/assets/help.css", "load");
    await expect(loading).resolves.toEqual({ name: "help" });
    expect(imported).toEqual(["help"]);
  });

  it("fails the import, without importing, when a dependency fails to load", async () => {
    let imported = false;
    const loading = loadModule(
      async () => {
        imported = true;
      },
      ["/assets/about.js", "/assets/about.css"],
      doc,
    );
    await settle();
    finish("/assets/about.css", "error");
    await expect(loading).rejects.toThrow("Could not load /assets/about.css");
    expect(imported).toBe(false);
  });

  it("imports at once without dependencies and shares a link already in the document", async () => {
    await expect(loadModule(async () => 7, [], doc)).resolves.toBe(7);
    const first = loadModule(async () => "a", ["/assets/shared.js"], doc);
    const second = loadModule(async () => "b", ["/assets/shared.js"], doc);
    await settle();
    expect(links()).toHaveLength(1);
    finish("/assets/shared.js", "load");
    await expect(Promise.all([first, second])).resolves.toEqual(["a", "b"]);

    const failing = loadModule(async () => "c", ["/assets/broken.css"], doc);
    const again = loadModule(async () => "d", ["/assets/broken.css"], doc);
    const failures = Promise.allSettled([failing, again]);
    await settle();
    finish("/assets/broken.css", "error");
    const outcomes = await failures;
    expect(outcomes.map((o) => (o.status === "rejected" ? String(o.reason) : o.status))).toEqual([
      "Error: Could not load /assets/broken.css",
      "Error: Could not load /assets/broken.css",
    ]);
  });
});
