// @vitest-environment node
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../src/host/core";
import type { UpdateState } from "../src/rules/records";
import { UpdateController, type UpdateBridge } from "../src/update/controller";
import { initialUpdateState, PAGE_VERSION, validateUpdateState } from "../src/update/state";
import { fakeHost, refuse, storeState, updateState } from "./update-fakes";

// The host module's own functions fit the controller as they are.
({ invoke, listen }) satisfies UpdateBridge;

describe("validateUpdateState", () => {
  it.each<[string, Partial<UpdateState>]>([
    ["a fresh idle state", { revision: 0 }],
    ["the largest safe revision", { revision: Number.MAX_SAFE_INTEGER }],
    ["a download of unknown size", { phase: "downloading", version: "1.0.0", downloadedBytes: 10 }],
    ["a package of 0 bytes", { phase: "ready", version: "1.0.0", totalBytes: 0 }],
    ["install on exit while installing", { phase: "installing", version: "1.0.0", installOnExit: true }],
    // A code of a newer program: shown as stateFailed.
    ["an errorCode the page does not know", { phase: "error", errorCode: "somethingNew" as never }],
    ["the store channel", storeState],
  ])("accepts %s", (_label, change) => {
    const value = { ...updateState(change), extra: "dropped" };
    const state = validateUpdateState(value);
    expect(state).toEqual(updateState(change));
    expect(state).not.toBe(value);
  });

  it.each<[string, unknown]>([
    ["no object", null],
    ["a list", []],
    ["a missing key", (({ notes: _notes, ...rest }) => rest)(updateState())],
    ["a revision of -1", updateState({ revision: -1 })],
    ["a revision of 1.5", updateState({ revision: 1.5 })],
    ["a revision above 2^53 - 1", updateState({ revision: 2 ** 53 })],
    ["totalBytes as a text", { ...updateState(), totalBytes: "10" }],
    ["an empty currentVersion", updateState({ currentVersion: "" })],
    ["an unknown phase", { ...updateState(), phase: "paused" }],
    ["an unknown channel", { ...updateState(), channel: "beta" }],
    ["storeManaged on the direct channel", updateState({ phase: "storeManaged" })],
    ["a store state that offers a version", { ...storeState, version: "1.0.0" }],
    ["a store state in another phase", { ...storeState, phase: "idle" }],
    ["an offer without a version", updateState({ phase: "available", version: null })],
    ["an offer with an empty version", updateState({ phase: "available", version: "" })],
    ["install on exit outside ready", updateState({ phase: "available", version: "1.0.0", installOnExit: true })],
  ])("refuses %s", (_label, value) => {
    expect(() => validateUpdateState(value)).toThrow("Invalid update status");
  });

  it("starts from the page's own version, which is the program's", () => {
    expect(validateUpdateState(initialUpdateState)).toEqual(initialUpdateState);
    const page = join(dirname(fileURLToPath(import.meta.url)), "..");
    const manifest = JSON.parse(readFileSync(join(page, "package.json"), "utf8")) as { version: string };
    const config = readFileSync(join(page, "../config/app/app_config.h"), "utf8");
    expect(manifest.version).toBe(PAGE_VERSION);
    expect(config).toContain(`kVersion = "${PAGE_VERSION}"`);
  });
});

describe("UpdateController", () => {
  it("subscribes before it reads the state, and shares one initialisation", async () => {
    const host = fakeHost(updateState({ revision: 2 }));
    const changes: number[] = [];
    const controller = new UpdateController(host.bridge, (state) => changes.push(state.revision));
    const [first, second] = await Promise.all([controller.initialize(), controller.initialize()]);
    expect(first?.revision).toBe(2);
    expect(second).toBe(first);
    await controller.initialize();
    expect(host.calls.map((call) => call.command)).toEqual(["listen", "get_update_state"]);
    expect(host.calls[0]?.args).toEqual({ event: "update-state" });
    expect(changes).toEqual([2]);
  });

  it("keeps the highest revision whatever the order of events and replies", async () => {
    const host = fakeHost(updateState({ revision: 1 }));
    const changes: number[] = [];
    const controller = new UpdateController(host.bridge, (state) => changes.push(state.revision));
    await controller.initialize();
    const offer = { phase: "available", version: "1.0.0" } as const;
    host.emit(updateState({ revision: 3, ...offer }));
    host.emit(updateState({ revision: 5, ...offer, skipped: true }));
    host.emit(updateState({ revision: 4, ...offer }));
    host.answer("check_for_updates", updateState({ revision: 4, ...offer }));
    const state = await controller.run("check_for_updates", { manual: true });
    expect(state).toEqual(updateState({ revision: 5, ...offer, skipped: true }));
    expect(changes).toEqual([1, 3, 5]);
  });

  it("ignores an invalid event and fails a command whose reply is invalid", async () => {
    const host = fakeHost();
    const onChange = vi.fn();
    const controller = new UpdateController(host.bridge, onChange);
    await controller.initialize();
    host.emit(updateState({ revision: 9, phase: "storeManaged" }));
    host.answer("download_update", { revision: 9 });
    await expect(controller.run("download_update")).rejects.toThrow("Invalid update status");
    expect(controller.state).toEqual(updateState());
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("passes a refusal on and keeps the state", async () => {
    const host = fakeHost(updateState({ phase: "available", version: "1.0.0" }));
    const controller = new UpdateController(host.bridge, () => {});
    host.answer("install_update", refuse("notReady"));
    await expect(controller.run("install_update")).rejects.toBe("notReady");
    expect(controller.state?.phase).toBe("available");
  });

  it("after a failed start leaves no subscription and starts again with the next command", async () => {
    const host = fakeHost();
    host.answer("get_update_state", refuse("stateUnavailable"));
    const controller = new UpdateController(host.bridge, () => {});
    await expect(controller.initialize()).rejects.toBe("stateUnavailable");
    expect(host.listening()).toBe(false);

    host.answer("get_update_state", updateState({ revision: 2 }));
    host.answer("check_for_updates", updateState({ revision: 3, phase: "checking" }));
    await expect(controller.run("check_for_updates", { manual: true })).resolves.toMatchObject({ revision: 3 });
    expect(host.calls.map((call) => call.command)).toEqual([
      "listen",
      "get_update_state",
      "unlisten",
      "listen",
      "get_update_state",
      "check_for_updates",
    ]);
  });

  it("on the store channel sends nothing after reading the state", async () => {
    const host = fakeHost(storeState);
    const controller = new UpdateController(host.bridge, () => {});
    for (const command of ["check_for_updates", "download_update", "skip_update", "install_update"] as const) {
      await expect(controller.run(command)).resolves.toEqual(storeState);
    }
    await expect(controller.run("set_update_install_on_exit", { enabled: true })).resolves.toEqual(storeState);
    expect(host.calls.map((call) => call.command)).toEqual(["listen", "get_update_state"]);
  });

  it("after dispose ignores events and replies and gives none", async () => {
    const host = fakeHost();
    const onChange = vi.fn();
    const controller = new UpdateController(host.bridge, onChange);
    await controller.initialize();
    let release: (value: unknown) => void = () => {};
    host.answer("check_for_updates", () => new Promise((resolve) => (release = resolve)));
    const running = controller.run("check_for_updates", { manual: true });
    await vi.waitFor(() => expect(host.calls.at(-1)?.command).toBe("check_for_updates"));
    controller.dispose();
    expect(host.listening()).toBe(false);
    release(updateState({ revision: 2, phase: "checking" }));
    await expect(running).resolves.toBeNull();
    host.emit(updateState({ revision: 3, phase: "upToDate" }));
    await expect(controller.run("check_for_updates")).resolves.toBeNull();
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("disposed while subscribing ends the new subscription and gives none", async () => {
    const host = fakeHost();
    const controller = new UpdateController(host.bridge, () => {});
    const starting = controller.initialize();
    controller.dispose();
    await expect(starting).resolves.toBeNull();
    expect(host.listening()).toBe(false);
    expect(host.calls.map((call) => call.command)).toEqual(["listen", "unlisten"]);
  });
});
