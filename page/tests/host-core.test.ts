import { afterEach, describe, expect, it, vi } from "vitest";

type Receiver = (name: string, payload: unknown) => void;

// A fake of the host's injected bridge that answers the event commands.
function installBridge() {
  const receivers = new Set<Receiver>();
  let nextId = 7;
  const invoke = vi.fn(async (command: string, args?: unknown) => {
    if (command === "plugin:event|listen") return nextId++;
    if (command === "plugin:event|unlisten") return null;
    if (command === "plugin:dialog|open") return "/media/usb";
    throw `unknown ${command} ${JSON.stringify(args)}`;
  });
  window.__VELMARINE_HOST__ = {
    invoke,
    onEvent(receiver: Receiver) {
      receivers.add(receiver);
      return () => receivers.delete(receiver);
    },
  };
  const deliver = (name: string, payload: unknown) => receivers.forEach((receiver) => receiver(name, payload));
  return { invoke, deliver };
}

async function freshCore() {
  vi.resetModules();
  return import("../src/host/core");
}

afterEach(() => {
  delete window.__VELMARINE_HOST__;
});

describe("host bridge module", () => {
  it("outside the host there is no bridge and commands reject", async () => {
    const core = await freshCore();
    expect(core.isHost()).toBe(false);
    await expect(core.invoke("frontend_ready")).rejects.toThrow("not running inside USB Velmarine");
  });

  it("passes commands through and rejects with the native text", async () => {
    const { invoke } = installBridge();
    const core = await freshCore();
    expect(core.isHost()).toBe(true);
    await expect(core.invoke("scan_library", { path: "/x" })).rejects.toBe('unknown scan_library {"path":"/x"}');
    expect(invoke).toHaveBeenCalledWith("scan_library", { path: "/x" });
  });

  it("delivers each event only to the handlers of its name, until they unlisten", async () => {
    const { invoke, deliver } = installBridge();
    const core = await freshCore();
    const progress: unknown[] = [];
    const updates: unknown[] = [];
    const stopProgress = await core.listen("prepare-progress", (payload) => progress.push(payload));
    await core.listen("update-state", (payload) => updates.push(payload));
    expect(invoke).toHaveBeenCalledWith("plugin:event|listen", { event: "prepare-progress" });

    deliver("prepare-progress", { phase: "copying" });
    deliver("update-state", { revision: 2 });
    deliver("operation-close-blocked", null);
    expect(progress).toEqual([{ phase: "copying" }]);
    expect(updates).toEqual([{ revision: 2 }]);

    await stopProgress();
    expect(invoke).toHaveBeenCalledWith("plugin:event|unlisten", { event: "prepare-progress", eventId: 7 });
    deliver("prepare-progress", { phase: "verifying" });
    expect(progress).toEqual([{ phase: "copying" }]);

    const calls = invoke.mock.calls.length;
    await stopProgress();
    expect(invoke.mock.calls.length).toBe(calls);
  });

  it("the folder picker asks for one folder", async () => {
    const { invoke } = installBridge();
    const core = await freshCore();
    await expect(core.openFolder("Choose")).resolves.toBe("/media/usb");
    expect(invoke).toHaveBeenCalledWith("plugin:dialog|open", { directory: true, multiple: false, title: "Choose" });
  });
});
