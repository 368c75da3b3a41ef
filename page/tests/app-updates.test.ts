import { describe, expect, it, vi } from "vitest";
import { initialUpdateState, UpdateController, validateUpdateState } from "../src/app/updates";
import type { UpdateState } from "../src/rules/records";

const state = (fields: Partial<UpdateState> = {}): UpdateState => ({ ...initialUpdateState, revision: 1, ...fields });

function controller(replies: Record<string, unknown> = {}) {
  let deliver: (payload: unknown) => void = () => undefined;
  const invoke = vi.fn(async (command: string) => replies[command]);
  const unlisten = vi.fn(async () => undefined);
  const changed = vi.fn();
  const listen = vi.fn(async (handler: (payload: unknown) => void) => {
    deliver = handler;
    return unlisten;
  });
  const updates = new UpdateController({ invoke, listen }, changed);
  return { updates, invoke, listen, unlisten, changed, deliver: (payload: unknown) => deliver(payload) };
}

describe("validateUpdateState", () => {
  it.each([
    { label: "direct channel in storeManaged", value: state({ phase: "storeManaged" }) },
    { label: "available without a version", value: state({ phase: "available", version: null }) },
    { label: "available with an empty version", value: state({ phase: "available", version: "" }) },
    { label: "installOnExit while available", value: state({ phase: "available", version: "1.0.0", installOnExit: true }) },
    { label: "a negative revision", value: state({ revision: -1 }) },
    { label: "a fractional revision", value: state({ revision: 1.5 }) },
    { label: "totalBytes as text", value: { ...state(), totalBytes: "10" } },
    { label: "the store with a version", value: state({ channel: "microsoftStore", phase: "storeManaged", version: "1.0.0" }) },
    { label: "an array", value: [] },
  ])("refuses $label", ({ value }) => {
    expect(() => validateUpdateState(value)).toThrow("Invalid update status");
  });

  it("accepts totalBytes 0 and gives a copy", () => {
    const value = state({ phase: "downloading", version: "1.0.0", totalBytes: 0 });
    const copy = validateUpdateState({ ...value, extra: true });
    expect(copy).toEqual(value);
  });
});

describe("UpdateController", () => {
  it("keeps the highest revision whatever the order of events and replies", async () => {
    const { updates, deliver, changed } = controller({ get_update_state: state({ revision: 1 }), check_for_updates: state({ revision: 4 }) });
    await updates.initialize();
    for (const revision of [3, 5, 4]) deliver(state({ revision }));
    deliver({ revision: 9 });
    const newest = await updates.run("check_for_updates", { manual: true });
    expect(newest?.revision).toBe(5);
    expect(changed.mock.calls.map(([value]) => (value as UpdateState).revision)).toEqual([1, 3, 5]);
  });

  it("on the store channel sends nothing after the first state", async () => {
    const store = state({ channel: "microsoftStore", phase: "storeManaged" });
    const { updates, invoke } = controller({ get_update_state: store });
    expect(await updates.run("check_for_updates", { manual: false })).toEqual(store);
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(["get_update_state"]);
  });

  it("after dispose ignores events and replies and gives none", async () => {
    const { updates, deliver, changed, unlisten } = controller({ get_update_state: state() });
    await updates.initialize();
    updates.dispose();
    deliver(state({ revision: 7 }));
    expect(await updates.run("check_for_updates")).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(unlisten).toHaveBeenCalled();
  });

  it("a failed initialisation leaves no subscription and is tried again by the next run", async () => {
    const { updates, invoke, unlisten, listen } = controller();
    invoke.mockRejectedValueOnce("stateUnavailable");
    await expect(updates.initialize()).rejects.toBe("stateUnavailable");
    expect(unlisten).toHaveBeenCalledTimes(1);
    invoke.mockImplementation(async (command: string) => (command === "get_update_state" ? state() : state({ revision: 2 })));
    expect((await updates.run("skip_update"))?.revision).toBe(2);
    expect(listen).toHaveBeenCalledTimes(2);
  });
});
