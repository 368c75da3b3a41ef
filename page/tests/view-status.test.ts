// @vitest-environment node
import { describe, expect, it } from "vitest";
import { viewStatus, type StatusHandle } from "../src/rules/view-status";

describe("viewStatus", () => {
  it("keeps one entry per view and shows the current one", () => {
    let view = "library:copy";
    const slot = viewStatus(() => view);
    expect(slot.status).toBe("");
    slot.status = "copied";
    view = "library:maintain";
    expect(slot.status).toBe("");
    slot.status = "renamed";
    view = "library:copy";
    expect(slot.status).toBe("copied");
  });

  it("a captured writer writes to the view where the flow started", () => {
    let view = "library:copy";
    const slot = viewStatus(() => view);
    const writer = slot.capture();
    const history = slot.capture("history");
    view = "diagnose";
    writer("done");
    history("saved");
    expect(slot.status).toBe("");
    view = "library:copy";
    expect(slot.status).toBe("done");
    view = "history";
    expect(slot.status).toBe("saved");
  });

  it("calls a function entry at every read, so its text follows the language", () => {
    let language = "en";
    const slot = viewStatus(() => "help");
    slot.status = () => (language === "en" ? "Copied" : "已复制");
    expect(slot.status).toBe("Copied");
    language = "zh-CN";
    expect(slot.status).toBe("已复制");
  });

  it("runs the callback after every write, direct or captured", () => {
    const writes: string[] = [];
    const slot: StatusHandle = viewStatus(() => "about", () => writes.push(slot.status));
    slot.status = "one";
    slot.capture()("two");
    slot.status = "";
    expect(writes).toEqual(["one", "two", ""]);
  });

  it("clears, in every view, the values that a test picks out by what they are about", () => {
    let view = "library:copy";
    const writes: string[] = [];
    const slot = viewStatus<{ target: string }>(() => view, () => writes.push(view));
    slot.capture("library:copy")("copy failed", { target: "/media/TINY" });
    slot.capture("diagnose")("clips failed", { target: "/media/STICK" });
    slot.capture("history")("deleted");
    const about = (target: string) => ({ about }: { about: { target: string } | undefined }) => about?.target === target;
    expect(slot.some(about("/media/TINY"))).toBe(true);
    expect(slot.some(about("/media/OTHER"))).toBe(false);
    writes.length = 0;
    slot.clear(about("/media/TINY"));
    expect(writes).toHaveLength(1);
    expect(slot.status).toBe("");
    view = "diagnose";
    expect(slot.status).toBe("clips failed");
    view = "history";
    expect(slot.status).toBe("deleted");
    // Writing nothing leaves nothing to pick out.
    slot.capture("diagnose")("");
    slot.status = "";
    expect(slot.some(() => true)).toBe(false);
  });
});
