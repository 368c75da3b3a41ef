// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  addPlayer,
  draftPlayer,
  historyMessages,
  historyStorageKey,
  loadHistory,
  rememberDevice,
  saveHistory,
  type DeviceHistory,
  type PlayerDraft,
} from "../src/history";
import { deepFreeze, drive, keyOfStick } from "./history-fixtures";

const at = "2026-02-01T10:00:00.000Z";
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const input = (heard: string, name = "Car stereo") => ({ heard, name, defaultName: "My player" });
const ids = () => {
  let next = 0;
  return () => `id-${++next}`;
};

describe("draftPlayer", () => {
  it("makes the profile from the heard order and the trimmed name", () => {
    const draft = draftPlayer(null, keyOfStick, input("3 1 4 2", "  Car stereo "), at, ids());
    expect(draft).toEqual({
      deviceKey: keyOfStick,
      heard: "3 1 4 2",
      profile: { id: "id-1", name: "Car stereo", rule: "creation", sequence: "3142", savedAt: at },
    });
    expect(Object.keys(draft.profile)).toEqual(["id", "name", "rule", "sequence", "savedAt"]);
  });

  it.each([[""], ["   "], ["\u3000"]])("stores the default name for the name %j", (name) => {
    expect(draftPlayer(null, keyOfStick, input("1234", name), at).profile.name).toBe("My player");
  });

  it("gives a new profile a random version 4 UUID", () => {
    const first = draftPlayer(null, keyOfStick, input("1234")).profile.id;
    expect(first).toMatch(uuid);
    expect(draftPlayer(null, keyOfStick, input("1234")).profile.id).not.toBe(first);
  });

  it.each([
    ["valid but naming no rule", "1243"],
    ["not valid", "1123"],
  ])("refuses a heard order %s with the invalid-rule message", (_, heard) => {
    expect(() => draftPlayer(null, keyOfStick, input(heard), at)).toThrow(historyMessages.invalidRule);
  });

  const earlier = deepFreeze(draftPlayer(null, keyOfStick, input("3142"), at, () => "kept"));

  it.each<[string, string, string, string]>([
    ["the same device and order", "kept", keyOfStick, "3142"],
    ["the same order typed differently", "kept", keyOfStick, "3,1,4,2"],
    ["another order", "new", keyOfStick, "1234"],
    ["another device", "new", '["x","y"]', "3142"],
  ])("after a draft, %s gives the id %s", (_, id, key, heard) => {
    const next = draftPlayer(earlier, key, input(heard, "Renamed"), "2026-02-01T10:05:00.000Z", () => "new");
    expect(next.profile.id).toBe(id);
    expect(next.profile.name).toBe("Renamed");
    expect(next.heard).toBe(heard);
  });
});

describe("retrying a player save that storage refused", () => {
  it("leaves one copy of the player under its first id", () => {
    const storage = {
      full: true,
      texts: new Map<string, string>(),
      getItem(key: string) {
        return this.texts.get(key) ?? null;
      },
      setItem(key: string, value: string) {
        if (this.full) throw new Error("quota exceeded");
        this.texts.set(key, value);
      },
    };
    let memory: DeviceHistory = rememberDevice(loadHistory(storage), drive(), at);
    let pending: PlayerDraft | null = null;
    const newId = ids();
    // What the page root does for one press of "Save": the change goes to
    // memory first, then to storage.
    const save = (heard: string) => {
      pending = draftPlayer(pending, keyOfStick, input(heard), at, newId);
      memory = addPlayer(memory, keyOfStick, pending.profile);
      saveHistory(storage, memory);
      pending = null;
    };
    expect(() => save("3142")).toThrow("quota exceeded");
    const firstId = memory.devices[0]?.players[0]?.id;
    storage.full = false;
    save("3142");
    const players = loadHistory(storage).devices[0]?.players ?? [];
    expect(players.map((profile) => profile.id)).toEqual([firstId]);
    expect(JSON.parse(storage.texts.get(historyStorageKey) as string).devices[0].players).toHaveLength(1);
  });
});
