// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  addPlayer,
  deviceKey,
  emptyHistory,
  errorText,
  historyMessages,
  isValidPlayerProfile,
  rememberDevice,
  selectPlayer,
  validateHistory,
} from "../src/history";
import { deepFreeze, device, drive, history, keyOfStick, player, volumeId } from "./history-fixtures";

const otherDrive = drive({ name: "SPARE", volumeId: "\\\\?\\Volume{ffffffff-0000-1111-2222-333333333333}\\", volumeSerial: "0000-0001" });
const otherDevice = device({
  key: deviceKey(otherDrive) as string,
  volumeId: otherDrive.volumeId as string,
  volumeSerial: "0000-0001",
  name: "SPARE",
});

describe("deviceKey", () => {
  it("is the trimmed, lower-case pair as compact JSON, whatever the mount point", () => {
    const expected = '["\\\\\\\\?\\\\volume{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}\\\\","1a2b-3c4d"]';
    expect(deviceKey(drive())).toBe(expected);
    expect(deviceKey(drive({ volumeSerial: "  abcd-1234 " }))).toBe(deviceKey(drive({ volumeSerial: "ABCD-1234" })));
    expect(deviceKey(drive({ mountPoint: "F:\\" }))).toBe(deviceKey(drive({ mountPoint: "/media/stick" })));
    expect(deviceKey(device())).toBe(keyOfStick);
  });

  it("escapes quotation marks and control characters as JSON does", () => {
    expect(deviceKey({ volumeId: 'a"b', volumeSerial: "c\u0001d" })).toBe('["a\\"b","c\\u0001d"]');
  });

  it.each([
    ["no volume id", { volumeSerial: "1A2B-3C4D" }],
    ["a null volume id", { volumeId: null, volumeSerial: "1A2B-3C4D" }],
    ["a blank volume id", { volumeId: "  ", volumeSerial: "1A2B-3C4D" }],
    ["a null serial", { volumeId, volumeSerial: null }],
    ["an empty serial", { volumeId, volumeSerial: "" }],
    ["a serial that is a number", { volumeId, volumeSerial: 439041101 }],
  ])("is null for %s", (_, record) => {
    expect(deviceKey(record)).toBeNull();
  });
});

describe("isValidPlayerProfile", () => {
  const { id: _id, ...withoutId } = player();

  it.each([
    ["a profile as the page makes it", player()],
    ["extra fields", { ...player(), colour: "red" }],
    ["an accepted heard text with separators", player({ sequence: "3 1 4 2" })],
    ["each rule with its order", player({ rule: "track", sequence: "4321" })],
  ])("accepts %s", (_, value) => {
    expect(isValidPlayerProfile(value)).toBe(true);
  });

  it.each([
    ["null", null],
    ["a list", [player()]],
    ["an empty id", player({ id: "" })],
    ["a blank name", player({ name: " \u3000" })],
    ["a savedAt that is no text", { ...player(), savedAt: 1 }],
    ["a rule that differs from the order", player({ rule: "title", sequence: "1234" })],
    ["an order that names no rule", { ...player(), sequence: "1243", rule: null }],
    ["an invalid order", player({ sequence: "1123" })],
    ["an inherited id", Object.assign(Object.create({ id: "x" }), withoutId)],
  ])("refuses %s", (_, value) => {
    expect(isValidPlayerProfile(value)).toBe(false);
  });
});

describe("validateHistory", () => {
  it("returns the value itself, extra fields and all", () => {
    const noted = { ...device({ players: [player()], lastPlayerId: player().id }), note: 1 };
    const value = { ...history([noted]), extra: [] };
    expect(validateHistory(value)).toBe(value);
    expect(validateHistory(emptyHistory())).toEqual({ version: 2, devices: [], unboundPlayers: [] });
  });

  it.each([
    ["an empty object", {}],
    ["version 1", { version: 1, devices: [], unboundPlayers: [] }],
    ["version as text", { version: "2", devices: [], unboundPlayers: [] }],
    ["devices not a list", { version: 2, devices: {}, unboundPlayers: [] }],
    ["no unbound players", { version: 2, devices: [] }],
    ["a list", [2]],
    ["null", null],
  ])("refuses %s with the format message", (_, value) => {
    expect(() => validateHistory(value)).toThrow(historyMessages.format);
  });

  it.each([
    ["a device whose key does not match its identity", [device({ key: deviceKey(otherDrive) as string })], []],
    ["a device with an empty key", [device({ key: "", volumeId: "" })], []],
    ["a duplicate player id", [device({ players: [player(), player({ name: "Other" })] })], []],
    ["a lastPlayerId naming no player", [device({ lastPlayerId: "gone" })], []],
    ["a device without lastPlayerId", [{ ...device(), lastPlayerId: undefined }], []],
    ["a negative size", [device({ totalBytes: -1 })], []],
    ["an endless size", [device({ totalBytes: Number.POSITIVE_INFINITY })], []],
    ["removable as text", [{ ...device(), removable: "yes" }], []],
    ["a label that is null", [{ ...device(), name: null }], []],
    ["a device that is no object", ["E:"], []],
    ["two devices with the same key", [device(), device({ name: "COPY" })], []],
    ["an invalid player", [device({ players: [player({ rule: "track" })] })], []],
    ["an invalid unbound player", [], [player({ name: "" })]],
    ["two unbound players with the same id", [], [player(), player()]],
  ])("refuses %s with the incomplete-content message", (_, devices, unbound) => {
    expect(() => validateHistory({ version: 2, devices, unboundPlayers: unbound })).toThrow(historyMessages.incomplete);
  });
});

describe("rememberDevice", () => {
  const seen = "2026-02-01T10:00:00.000Z";

  it("returns the same document for a drive without a full identity", () => {
    const before = history([device()]);
    expect(rememberDevice(before, drive({ volumeSerial: null }), seen)).toBe(before);
    expect(rememberDevice(before, drive({ volumeId: null }), seen)).toBe(before);
  });

  it("puts a new drive first with its sighting and no players", () => {
    const before = deepFreeze(history([device()], [player()]));
    const after = rememberDevice(before, otherDrive, seen);
    expect(after.devices.map((saved) => saved.name)).toEqual(["SPARE", "STICK"]);
    expect(after.devices[0]).toEqual({
      key: deviceKey(otherDrive),
      volumeId: otherDrive.volumeId,
      volumeSerial: "0000-0001",
      name: "SPARE",
      fileSystem: "FAT32",
      totalBytes: 16_000_000_000,
      removable: true,
      lastMount: "E:\\",
      lastSeen: seen,
      players: [],
      lastPlayerId: null,
    });
    expect(Object.keys(after.devices[0] as object)).toEqual(Object.keys(device()));
    expect(after.unboundPlayers).toEqual([player()]);
  });

  it("moves a known device to the front at its new mount point, keeping its players", () => {
    const known = { ...device({ players: [player()], lastPlayerId: player().id }), oldField: true };
    const before = deepFreeze(history([otherDevice, known]));
    const moved = drive({ mountPoint: "G:\\", name: "MUSIC", fileSystem: "exFAT", totalBytes: 32, volumeSerial: " 1a2b-3c4d " });
    const after = rememberDevice(before, moved, seen);
    expect(after.devices).toHaveLength(2);
    expect(after.devices[1]).toBe(otherDevice);
    expect(after.devices[0]).toEqual(
      device({
        name: "MUSIC",
        fileSystem: "exFAT",
        totalBytes: 32,
        lastMount: "G:\\",
        lastSeen: seen,
        volumeSerial: " 1a2b-3c4d ",
        players: [player()],
        lastPlayerId: player().id,
      }),
    );
    expect(() => validateHistory(after)).not.toThrow();
  });

  it("stamps the current time in UTC with milliseconds by default", () => {
    const { lastSeen } = rememberDevice(emptyHistory(), drive()).devices[0] as { lastSeen: string };
    expect(lastSeen).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });
});

describe("addPlayer", () => {
  const newer = player({ id: "8f7e6d5c-4b3a-4291-8807-f6e5d4c3b2a1", name: "Kitchen", rule: "filename", sequence: "1234" });

  it("puts the profile first on its device and makes it the last used", () => {
    const before = deepFreeze(history([otherDevice, device({ players: [player()], lastPlayerId: player().id })]));
    const after = addPlayer(before, keyOfStick, newer);
    expect(after.devices[0]).toBe(otherDevice);
    expect(after.devices[1]?.players).toEqual([newer, player()]);
    expect(after.devices[1]?.lastPlayerId).toBe(newer.id);
  });

  it("replaces a profile with the same id and moves it to the front", () => {
    const before = deepFreeze(history([device({ players: [newer, player()], lastPlayerId: newer.id })]));
    const renamed = player({ name: "Car, renamed" });
    expect(addPlayer(before, keyOfStick, renamed).devices[0]?.players).toEqual([renamed, newer]);
  });

  it.each([
    ["rule title with order 1234", player({ rule: "title", sequence: "1234" })],
    ["an order that names no rule", { ...player(), sequence: "1243" }],
    ["a blank name", player({ name: "  " })],
  ])("refuses %s with the invalid-rule message", (_, profile) => {
    expect(() => addPlayer(history([device()]), keyOfStick, profile)).toThrow(historyMessages.invalidRule);
  });

  it("refuses a key without a device with the missing-device message", () => {
    expect(() => addPlayer(history([otherDevice]), keyOfStick, player())).toThrow(historyMessages.missingDevice);
  });
});

describe("selectPlayer", () => {
  const two = deepFreeze(history([device({ players: [player({ id: "a" }), player({ id: "b" })], lastPlayerId: "a" })]));

  it("makes one of the device's players the last used", () => {
    expect(selectPlayer(two, keyOfStick, "b").devices[0]?.lastPlayerId).toBe("b");
  });

  it.each([
    ["an unknown player", keyOfStick, "c"],
    ["an unknown device", "[]", "a"],
  ])("changes nothing for %s", (_, key, id) => {
    expect(selectPlayer(two, key, id)).toBe(two);
  });
});

describe("errorText", () => {
  it.each([
    ["an error", new SyntaxError("Unexpected token"), "Unexpected token"],
    ["an object with a message", { name: "QuotaExceededError", message: "full" }, "full"],
    ["a text", "storage gone", "storage gone"],
    ["null", null, "null"],
  ])("gives the message of %s", (_, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
