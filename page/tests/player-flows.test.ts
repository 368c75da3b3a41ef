import { afterEach, describe, expect, it } from "vitest";
import { formatSeenTime } from "../src/app/history";
import { historyStorageKey, legacyPlayerKey, type DeviceHistory, type PlayerProfile } from "../src/history";
import { deviceKey } from "../src/rules/device-key";
import type { LibraryScan } from "../src/rules/records";
import { switchLocale } from "../src/app/texts";
import { FakeHost, MemoryStorage, pageOn, settle } from "./fake-host";
import { drive } from "./history-fixtures";
import { libraryTrack } from "./library-track";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

const usb = drive({ mountPoint: "/media/usb" });
const usbKey = deviceKey(usb) as string;

/** Storage whose writes can be refused, as a full storage refuses them. */
class RefusingStorage extends MemoryStorage {
  refuseWrites = false;
  override setItem(key: string, value: string): void {
    if (this.refuseWrites) throw new DOMException("quota exceeded", "QuotaExceededError");
    super.setItem(key, value);
  }
}

const stored = (storage: MemoryStorage): DeviceHistory => JSON.parse(storage.texts.get(historyStorageKey) ?? "null");
const players = (storage: MemoryStorage) => stored(storage).devices[0]?.players ?? [];

/** The test view with `usb` identified as its target. */
async function testView(storage = new RefusingStorage()) {
  const host = new FakeHost();
  host.answers.set("list_drives", [usb]);
  host.answers.set("identify_device", usb);
  const page = pageOn(host, storage);
  stop = page.stop;
  page.mount();
  page.root.navigate("diagnose");
  page.root.state.targetPath = usb.mountPoint;
  await settle();
  host.calls.length = 0;
  return { host, page, state: page.root.state, storage };
}

function saved(fields: Partial<PlayerProfile> = {}): PlayerProfile {
  return { id: "p1", name: "Car", rule: "creation", sequence: "3142", savedAt: "2026-01-01T00:00:00.000Z", ...fields };
}

describe("the heard order", () => {
  it.each([
    { heard: "3 1 4 2", rule: "creation", valid: true },
    { heard: "1234", rule: "filename", valid: true },
    { heard: "2,4,1,3", rule: "title", valid: true },
    { heard: "4-3-2-1", rule: "track", valid: true },
    { heard: "1243", rule: null, valid: true },
    { heard: "1123", rule: null, valid: false },
  ])("$heard", async ({ heard, rule, valid }) => {
    const { page, state } = await testView();
    state.heardInput = heard;
    expect(page.history.heardOrder.value.valid).toBe(valid);
    expect(page.history.heardRule.value?.key ?? null).toBe(rule);
  });

  it("a change of the target, the test folder or the placement empties it; a change of it clears the result", async () => {
    const { state } = await testView();
    for (const change of [() => (state.placement = "folder"), () => (state.testFolderName = "T"), () => (state.targetPath = "")]) {
      state.heardInput = "3142";
      state.showResult = true;
      state.playerSaved = true;
      change();
      expect([state.heardInput, state.showResult, state.playerSaved]).toEqual(["", false, false]);
    }
    state.heardInput = "3142";
    state.showResult = true;
    state.heardInput = "3142 ";
    expect(state.showResult).toBe(false);
  });
});

describe("saving a player", () => {
  it("re-checks the device, stores a blank name as the default name in the current language, and says so", async () => {
    switchLocale("fr");
    const { host, page, state, storage } = await testView();
    state.heardInput = "3 1 4 2";
    state.playerName = "   ";
    await page.history.savePlayer();
    expect(host.names()).toEqual(["identify_device"]);
    expect(players(storage)).toEqual([
      { id: expect.stringMatching(/^[0-9a-f-]{36}$/), name: "Mon lecteur", rule: "creation", sequence: "3142", savedAt: expect.any(String) },
    ]);
    expect(stored(storage).devices[0]?.lastPlayerId).toBe(players(storage)[0]?.id);
    expect(state.playerSaved).toBe(true);
    expect(page.root.deviceMessage.text).toContain("Mon lecteur");
  });

  it("ends without Saved when the heard order was changed while the re-check ran", async () => {
    const { host, page, state, storage } = await testView();
    state.heardInput = "3142";
    host.answers.set("identify_device", "hold");
    const saving = page.history.savePlayer();
    state.heardInput = "1234";
    state.showResult = true;
    host.release("identify_device", usb);
    await saving;
    expect(players(storage).map((player) => player.sequence)).toEqual(["3142"]);
    expect(state.playerSaved).toBe(false);
  });

  it("a retry after storage refused the save keeps one copy of the player, under the same id", async () => {
    const { page, state, storage } = await testView();
    state.heardInput = "3142";
    storage.refuseWrites = true;
    await page.history.savePlayer();
    expect(state.playerSaved).toBe(false);
    expect(page.root.historyMessage.text).toMatch(/^Could not save device history/);
    const kept = state.deviceHistory.devices[0]?.players ?? [];
    expect(kept).toHaveLength(1);

    storage.refuseWrites = false;
    await page.history.savePlayer();
    expect(state.playerSaved).toBe(true);
    expect(players(storage).map((player) => player.id)).toEqual([kept[0]?.id]);
    expect(page.root.historyMessage.text).toBe("");

    // Saved: the next save of the same order is a new player.
    state.heardInput = "3 1 4 2";
    await page.history.savePlayer();
    expect(players(storage)).toHaveLength(2);
  });

  it("a failed re-check saves nothing, drops the device and the result, and says why", async () => {
    const { host, page, state, storage } = await testView();
    state.heardInput = "3142";
    state.showResult = true;
    host.answers.set("identify_device", { ...usb, volumeSerial: "FFFF-0000" });
    await page.history.savePlayer();
    expect(players(storage)).toEqual([]);
    expect([state.identifiedDevice, state.showResult, state.targetPath]).toEqual([null, false, ""]);
    expect(page.root.deviceMessage.text).toMatch(/^The device was disconnected/);
  });
});

describe("using a saved rule", () => {
  async function libraryWithPlayers(...rules: PlayerProfile[]) {
    const storage = new RefusingStorage();
    const { page, state } = await testView(storage);
    state.deviceHistory = { ...state.deviceHistory, devices: [{ ...state.deviceHistory.devices[0]!, players: rules }] };
    const scan: LibraryScan = {
      rootPath: "/music",
      tracks: [libraryTrack("b", { title: "A" }), libraryTrack("a", { title: "B" })],
      skippedMetadata: 0,
      warnings: [],
    };
    state.scanResult = scan;
    state.tracks = [scan.tracks[0]!, scan.tracks[1]!];
    state.numbering = false;
    page.root.navigate("library");
    state.mode = "copy";
    return { page, state, storage };
  }
  const names = (state: { tracks: readonly { fileName: string }[] }) => state.tracks.map((track) => track.fileName);

  it.each([
    { rule: "creation" as const, sequence: "3142", order: "manual", list: ["b.mp3", "a.mp3"], numbering: false },
    { rule: "filename" as const, sequence: "1234", order: "filename", list: ["a.mp3", "b.mp3"], numbering: true },
    { rule: "title" as const, sequence: "2413", order: "title", list: ["b.mp3", "a.mp3"], numbering: false },
  ])("$rule: order key $order, numbering $numbering", async ({ rule, sequence, order, list, numbering }) => {
    const { page, state, storage } = await libraryWithPlayers(saved({ id: "x" }), saved({ id: "p", rule, sequence }));
    const device = page.history.currentDevice.value!;
    await page.history.useRule(device, device.players[1]!);
    expect([state.orderKey, names(state), state.numbering]).toEqual([order, list, numbering]);
    expect(state.activeProfile?.id).toBe("p");
    expect(stored(storage).devices[0]?.lastPlayerId).toBe("p");
    expect(page.root.deviceMessage.text).toMatch(/^Applied “Car”/);
  });

  it("refuses a device that is not the identified one", async () => {
    const { host, page, state } = await testView();
    await page.history.useRule({ ...state.deviceHistory.devices[0]!, key: '["other","x"]', players: [saved()] }, saved());
    expect(host.calls).toEqual([]);
    expect(state.activeProfile).toBeNull();
  });
});

describe("deleting and linking records", () => {
  it("deleting the identified device clears its active rule; the next identification remembers it anew without players", async () => {
    const { page, state, storage } = await testView();
    state.heardInput = "3142";
    await page.history.savePlayer();
    state.activeProfile = state.deviceHistory.devices[0]!.players[0]!;
    page.history.deleteDeviceRecord(usbKey);
    expect(state.activeProfile).toBeNull();
    expect(stored(storage).devices).toEqual([]);
    expect(page.root.deviceMessage.text).toBe("This history entry was deleted from this computer. Files on the USB drive were not changed.");
    await page.devices.identifyPath(usb.mountPoint);
    expect(stored(storage).devices.map((device) => [device.key, device.players])).toEqual([[usbKey, []]]);
  });

  it("a refused delete keeps the change for this session and says so", async () => {
    const { page, state, storage } = await testView();
    storage.refuseWrites = true;
    page.history.deleteDeviceRecord(usbKey);
    expect(state.deviceHistory.devices).toEqual([]);
    expect(stored(storage).devices).toHaveLength(1);
    expect(page.root.deviceMessage.text).toMatch(/^The entry was removed for this session only/);
  });

  it("links the legacy rule to the chosen device under a new id, and not to a device deleted meanwhile", async () => {
    const storage = new RefusingStorage();
    storage.texts.set(legacyPlayerKey, JSON.stringify({ id: "old", name: "Old car", rule: "track", sequence: "4321", savedAt: "2020-01-01" }));
    const { page, state } = await testView(storage);
    expect(state.deviceHistory.unboundPlayers.map((player) => player.id)).toEqual(["legacy-unbound-player"]);
    expect(state.linkDeviceKey).toBe(usbKey);
    const legacy = state.deviceHistory.unboundPlayers[0]!;
    page.history.linkLegacyPlayer(legacy);
    const history = stored(storage);
    expect(history.unboundPlayers).toEqual([]);
    expect(history.devices[0]?.players).toEqual([{ ...legacy, id: expect.stringMatching(/^[0-9a-f-]{36}$/) }]);
    expect(storage.texts.has(legacyPlayerKey)).toBe(true);

    state.deviceHistory = { ...state.deviceHistory, devices: [], unboundPlayers: [legacy] };
    page.history.linkLegacyPlayer(legacy);
    expect(state.linkDeviceKey).toBe("");
    expect(page.root.deviceMessage.text).toBe("This device record no longer exists. Choose the device to link again.");
  });
});

describe("the history in demo mode and on a failed load", () => {
  it("demo mode changes nothing stored", async () => {
    const { page, state, storage } = await testView();
    const before = storage.texts.get(historyStorageKey);
    state.demo = true;
    expect(page.history.commitHistory({ version: 2, devices: [], unboundPlayers: [] })).toBe(false);
    page.history.deleteDeviceRecord(usbKey);
    expect(storage.texts.get(historyStorageKey)).toBe(before);
    expect(state.deviceHistory.devices).toHaveLength(1);
  });

  it("a history that cannot be read is reported on the saved-devices view, whatever view is current", async () => {
    const storage = new RefusingStorage(new Map([[historyStorageKey, "{"]]));
    const { page } = await testView(storage);
    expect(page.root.historyMessage.text).toMatch(/^Could not save device history/);
    page.root.navigate("history");
    expect(page.root.historyMessage.text).toMatch(/^Could not read device history: .*You can still arrange your music\.$/);
    expect(storage.texts.get(historyStorageKey)).toBe("{");
  });

  it.each([
    ["not a date", "Time unknown"],
    ["", "Time unknown"],
  ])("formatSeenTime(%j) is %j", (text, shown) => {
    expect(formatSeenTime(text)).toBe(shown);
  });
});
