import { describe, expect, it } from "vitest";
import {
  addPlayer,
  emptyHistory,
  historyMessages,
  historyStorageKey,
  historyStorageState,
  legacyPlayerId,
  legacyPlayerKey,
  loadHistory,
  rememberDevice,
  saveHistory,
  type DeviceHistory,
} from "../src/history";
import { nativeCatalogs, translateBackendMessage } from "../src/i18n";
import { device, drive, history, keyOfStick, player } from "./history-fixtures";

// Page storage with the faults a real one can show. Each instance stands for
// one page; pages that share `texts` share the storage.
class FakeStorage {
  failReads = false;
  failWrites = false;
  writes = 0;
  constructor(readonly texts = new Map<string, string>()) {}
  getItem(key: string): string | null {
    if (this.failReads) throw new Error("storage unavailable");
    return this.texts.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new DOMException("quota exceeded", "QuotaExceededError");
    this.writes += 1;
    this.texts.set(key, value);
  }
}

function storageWith(entries: Record<string, string>): FakeStorage {
  return new FakeStorage(new Map(Object.entries(entries)));
}

const readOnlyWith = (reason: string) => historyMessages.readOnly.replace("{detail}", reason);
const [readOnlyLead, readOnlyTail] = historyMessages.readOnly.split("{detail}") as [string, string];

/** The message a save of an empty document is refused with. */
function saveRefusal(storage: FakeStorage): string {
  try {
    saveHistory(storage, emptyHistory());
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error("the save was not refused");
}

/** Whether `text` is the read-only message around a reason that contains `reason`. */
function isReadOnlyAbout(text: string, reason: string): boolean {
  return text.startsWith(readOnlyLead) && text.endsWith(readOnlyTail) && text.includes(reason);
}
const stored = (storage: FakeStorage) => storage.texts.get(historyStorageKey);
const oneDevice = (): DeviceHistory => rememberDevice(emptyHistory(), drive(), "2026-02-01T10:00:00.000Z");

describe("loadHistory and saveHistory", () => {
  it("start from an empty document, write nothing on load, and save as compact JSON", () => {
    const storage = new FakeStorage();
    expect(loadHistory(storage)).toEqual(emptyHistory());
    expect(storage.writes).toBe(0);
    saveHistory(storage, oneDevice());
    expect(stored(storage)).toBe(JSON.stringify(oneDevice()));
    expect(stored(storage)).not.toMatch(/\n|": /);
    saveHistory(storage, emptyHistory());
    expect(loadHistory(storage)).toEqual(emptyHistory());
  });

  it("migrate a legacy record once, with its extra fields, and keep it", () => {
    const legacyText = JSON.stringify({ ...player({ id: "old" }), colour: "red" });
    const storage = storageWith({ [legacyPlayerKey]: legacyText });
    const migrated = loadHistory(storage);
    const unbound = { ...player({ id: legacyPlayerId }), colour: "red" };
    expect(migrated).toEqual(history([], [unbound]));
    expect(Object.keys(migrated.unboundPlayers[0] as object)).toEqual([...Object.keys(player()), "colour"]);
    expect(stored(storage)).toBe(JSON.stringify(migrated));
    // The person links the rule to a device: the unbound player goes, and
    // neither this page nor a later one brings it back; the legacy key stays.
    saveHistory(storage, { ...migrated, unboundPlayers: [] });
    const nextPage = new FakeStorage(storage.texts);
    expect(loadHistory(nextPage)).toEqual(emptyHistory());
    expect(loadHistory(storage)).toEqual(emptyHistory());
    expect(storage.texts.get(legacyPlayerKey)).toBe(legacyText);
  });

  it.each([
    ["no JSON", "{name", "JSON"],
    ["null", "null", historyMessages.legacy],
    ["a list", "[]", historyMessages.legacy],
    ["a rule that differs from its order", JSON.stringify(player({ rule: "title", sequence: "1234" })), historyMessages.legacy],
    ["a blank name", JSON.stringify(player({ name: " " })), historyMessages.legacy],
  ])("refuse a legacy record that is %s and write nothing until a load succeeds", (_, legacyText, message) => {
    const storage = storageWith({ [legacyPlayerKey]: legacyText });
    expect(() => loadHistory(storage)).toThrow(message);
    expect(isReadOnlyAbout(saveRefusal(storage), message)).toBe(true);
    expect(storage.writes).toBe(0);
    expect([...storage.texts]).toEqual([[legacyPlayerKey, legacyText]]);
  });

  it("ignore the legacy key once the history key is there", () => {
    const text = JSON.stringify(history([device()]));
    const storage = storageWith({ [historyStorageKey]: text, [legacyPlayerKey]: JSON.stringify(player()) });
    expect(loadHistory(storage)).toEqual(history([device()]));
    expect(storage.writes).toBe(0);
  });

  const otherWriters: [string, Record<string, string>, (texts: Map<string, string>) => void][] = [
    ["changes the text", {}, (texts) => texts.set(historyStorageKey, JSON.stringify(oneDevice()))],
    ["writes the same document spaced out", {}, (texts) => texts.set(historyStorageKey, JSON.stringify(emptyHistory(), null, 1))],
    ["removes the text", { [historyStorageKey]: JSON.stringify(emptyHistory()) }, (texts) => texts.delete(historyStorageKey)],
    ["writes a legacy record", {}, (texts) => texts.set(legacyPlayerKey, JSON.stringify(player()))],
  ];

  it.each(otherWriters)(
    "refuse a save after another page %s, stay read-only until read again",
    (_, initial, otherPage) => {
      const storage = storageWith(initial);
      loadHistory(storage);
      otherPage(storage.texts);
      const theirs = new Map(storage.texts);
      expect(() => saveHistory(storage, oneDevice())).toThrow(historyMessages.changedElsewhere);
      expect(() => saveHistory(storage, oneDevice())).toThrow(readOnlyWith(historyMessages.changedElsewhere));
      expect(storage.texts).toEqual(theirs);
      expect(historyStorageState(storage)).toEqual({ writable: false, reason: historyMessages.changedElsewhere });
      loadHistory(storage);
      saveHistory(storage, oneDevice());
      expect(stored(storage)).toBe(JSON.stringify(oneDevice()));
    },
  );

  it("before any load, save only while both keys are absent", () => {
    const fresh = new FakeStorage();
    saveHistory(fresh, oneDevice());
    expect(stored(fresh)).toBe(JSON.stringify(oneDevice()));
    for (const key of [historyStorageKey, legacyPlayerKey]) {
      const storage = storageWith({ [key]: "{}" });
      expect(() => saveHistory(storage, oneDevice())).toThrow(historyMessages.changedElsewhere);
      expect(storage.writes).toBe(0);
    }
  });

  it.each([
    ["an empty text", "", "JSON"],
    ["broken JSON", '{"version":2,', "JSON"],
    ["an empty object", "{}", historyMessages.format],
    ["version 1", JSON.stringify({ version: 1, devices: [], unboundPlayers: [] }), historyMessages.format],
    ["a key that does not match", JSON.stringify(history([device({ key: "[]" })])), historyMessages.incomplete],
    ["a duplicate player id", JSON.stringify(history([device({ players: [player(), player()] })])), historyMessages.incomplete],
    ["a lastPlayerId naming no player", JSON.stringify(history([device({ lastPlayerId: "x" })])), historyMessages.incomplete],
  ])("never overwrite a stored text that is %s", (_, text, message) => {
    const storage = storageWith({ [historyStorageKey]: text });
    expect(() => loadHistory(storage)).toThrow(message);
    expect(isReadOnlyAbout(saveRefusal(storage), message)).toBe(true);
    expect(stored(storage)).toBe(text);
    expect(storage.writes).toBe(0);
  });

  it("keep fields they do not know through load and save", () => {
    const toned = { ...player(), tone: 3 };
    const text = JSON.stringify({
      version: 2,
      devices: [{ ...device({ players: [toned], lastPlayerId: player().id }), colour: "blue" }],
      unboundPlayers: [{ ...player({ id: "u" }), note: "from v1" }],
      exportedBy: { app: "page", at: 1 },
    });
    const storage = storageWith({ [historyStorageKey]: text });
    const loaded = loadHistory(storage);
    saveHistory(storage, loaded);
    expect(stored(storage)).toBe(text);
    const other = rememberDevice(loaded, drive({ volumeSerial: "9999-0000" }), "2026-02-02T00:00:00.000Z");
    saveHistory(storage, addPlayer(other, keyOfStick, player({ id: "n", name: "New" })));
    const saved = JSON.parse(stored(storage) as string);
    expect(saved.exportedBy).toEqual({ app: "page", at: 1 });
    expect(saved.unboundPlayers[0].note).toBe("from v1");
    expect(saved.devices[1].colour).toBe("blue");
    expect(saved.devices[1].players[1].tone).toBe(3);
  });

  it("keep one record of a device that moved to a new mount point", () => {
    const storage = new FakeStorage();
    loadHistory(storage);
    const first = addPlayer(oneDevice(), keyOfStick, player());
    saveHistory(storage, first);
    const moved = rememberDevice(loadHistory(storage), drive({ mountPoint: "F:\\" }), "2026-02-03T00:00:00.000Z");
    saveHistory(storage, moved);
    const [only, ...rest] = loadHistory(storage).devices;
    expect(rest).toEqual([]);
    expect(only).toMatchObject({ lastMount: "F:\\", players: [player()], lastPlayerId: player().id });
  });

  it("turn read-only when storage cannot be read, on load or on save", () => {
    const onLoad = new FakeStorage();
    onLoad.failReads = true;
    expect(() => loadHistory(onLoad)).toThrow("storage unavailable");
    onLoad.failReads = false;
    expect(() => saveHistory(onLoad, emptyHistory())).toThrow(readOnlyWith("storage unavailable"));

    const onSave = new FakeStorage();
    loadHistory(onSave);
    onSave.failReads = true;
    expect(() => saveHistory(onSave, emptyHistory())).toThrow("storage unavailable");
    onSave.failReads = false;
    expect(() => saveHistory(onSave, emptyHistory())).toThrow(readOnlyWith("storage unavailable"));
    expect(onSave.writes).toBe(0);
  });

  it("turn read-only when the migration cannot be written", () => {
    const storage = storageWith({ [legacyPlayerKey]: JSON.stringify(player()) });
    storage.failWrites = true;
    expect(() => loadHistory(storage)).toThrow("quota exceeded");
    storage.failWrites = false;
    expect(() => saveHistory(storage, emptyHistory())).toThrow(readOnlyWith("quota exceeded"));
    expect(stored(storage)).toBeUndefined();
  });

  it("pass on a refused write and a later save may succeed", () => {
    const storage = new FakeStorage();
    loadHistory(storage);
    storage.failWrites = true;
    expect(() => saveHistory(storage, oneDevice())).toThrow("quota exceeded");
    expect(historyStorageState(storage)).toEqual({ writable: true, raw: null });
    storage.failWrites = false;
    saveHistory(storage, oneDevice());
    expect(stored(storage)).toBe(JSON.stringify(oneDevice()));
  });

  it("refuse an invalid document without writing and stay writable", () => {
    const storage = new FakeStorage();
    loadHistory(storage);
    expect(() => saveHistory(storage, history([device({ lastPlayerId: "x" })]))).toThrow(historyMessages.incomplete);
    expect(storage.writes).toBe(0);
    saveHistory(storage, oneDevice());
    expect(historyStorageState(storage)).toEqual({ writable: true, raw: JSON.stringify(oneDevice()) });
  });
});

describe("messages of the store", () => {
  it("are native-catalog keys, and the read-only one translates its reason too", () => {
    for (const message of Object.values(historyMessages)) expect(Object.hasOwn(nativeCatalogs.en as object, message)).toBe(true);
    expect(translateBackendMessage(readOnlyWith(historyMessages.changedElsewhere), "en")).toBe(
      "Device history is read-only. Existing data was not overwritten. Local records could not be read or were changed " +
        "in another window. Reload before saving. Existing data was not overwritten. Recover the records and reload first.",
    );
  });
});
