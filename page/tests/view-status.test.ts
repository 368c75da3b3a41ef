// @vitest-environment node
import { describe, expect, it } from "vitest";
import { viewStatus } from "../src/rules/view-status";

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
    const slot = viewStatus(() => "about", () => writes.push(slot.status));
    slot.status = "one";
    slot.capture()("two");
    slot.status = "";
    expect(writes).toEqual(["one", "two", ""]);
  });
});
