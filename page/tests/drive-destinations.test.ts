// @vitest-environment node
// A destination chosen from the drive list is that drive, not its mount
// folder: every reading of the drives drops it once it is no longer listed
// there as the same volume (a drive without a key recognised by all that is
// known of it), a copy or test-clip write reads the drives again first, and
// a device that went is followed by later readings. A folder chosen with the
// folder dialog stays a folder destination.
import { afterEach, describe, expect, it } from "vitest";
import { sameVolume } from "../src/app/devices";
import { switchLocale } from "../src/app/texts";
import { historyStorageKey, type DeviceHistory } from "../src/history";
import type { CopyResult, Drive, LibraryScan } from "../src/rules/records";
import { FakeHost, MemoryStorage, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";
import { usb } from "./usb-drive";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

// A FAT stick formatted without a partition table, through FUSE: a serial,
// no volume ID, no size.
const tiny: Drive = {
  name: "TINY",
  mountPoint: "/media/you/TINY",
  fileSystem: "FAT32",
  totalBytes: 0,
  availableBytes: 0,
  removable: false,
  volumeId: null,
  volumeSerial: "6FE1-BF97",
};
// The disk under every folder that no drive is mounted on, a mount folder left empty among them.
const system: Drive = { ...tiny, name: "", mountPoint: "/", fileSystem: "ext4", totalBytes: 60_000_000_000, volumeSerial: null };
const music: Drive = { ...usb, name: "MUSIC", mountPoint: "/music", volumeId: "{BBBB}", volumeSerial: "5E6F-7A8B" };

const scan: LibraryScan = {
  rootPath: "/music",
  tracks: [libraryTrack("a", { sizeBytes: 4_000_000 }), libraryTrack("b", { sizeBytes: 3_000_000 })],
  skippedMetadata: 0,
  warnings: [],
};

const gone = "This device is not in the drive list. Reconnect it, then select the destination. Its history is retained, and saved rules are not applied automatically, even at the same mount point.";
// A drive that cannot be remembered is named, with no word of a history.
const tinyGone = "TINY is not in the drive list. Reconnect it, then select the destination.";
const refused = "The device was disconnected, its identity changed, or the destination changed. Select the destination device again before continuing. Its previous rules will not be applied.";
const nowAt = (path: string) => `The same device is now at ${path}. Select its destination again to continue. Its saved history is retained.`;
const tinyNowAt = (path: string) => `TINY is now at ${path}. Select it as the destination again to continue.`;

function result(outputPath: string): CopyResult {
  return { outputPath, filesCopied: 2, bytesCopied: 7_000_000, verified: true, manifestPath: `${outputPath}/m.json`, warnings: [] };
}

/**
 * The music folder scanned, in mode "copy", over a machine whose mounted
 * drives are `mounted` (set it to change them): list_drives lists them, and
 * identify_device answers the deepest one holding the path, or the system
 * disk.
 */
async function copyPage(drives: Drive[]) {
  const world = { mounted: [music, ...drives] };
  const host = new FakeHost();
  const storage = new MemoryStorage();
  host.answers.set("list_drives", () => world.mounted.map((drive) => ({ ...drive })));
  host.answers.set("identify_device", ({ path }: { path: string }) => {
    const holding = world.mounted.filter((drive) => path === drive.mountPoint || path.startsWith(`${drive.mountPoint}/`));
    return { ...(holding.sort((a, b) => b.mountPoint.length - a.mountPoint.length)[0] ?? system) };
  });
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("pickFolder", "/music");
  const page = pageOn(host, storage);
  stop = page.stop;
  page.mount();
  await page.library.chooseSourceFolder();
  page.root.state.mode = "copy";
  await settle();
  const stored = (): DeviceHistory => JSON.parse(storage.texts.get(historyStorageKey) ?? "null");
  return { host, page, state: page.root.state, world, stored };
}

describe("sameVolume", () => {
  it.each([
    { label: "a key, its label changed", known: usb, seen: { ...usb, name: "RENAMED", availableBytes: 1 }, same: true },
    { label: "a key, another serial", known: usb, seen: { ...usb, volumeSerial: "0000-0001" }, same: false },
    { label: "no key, only its free space changed", known: tiny, seen: { ...tiny, availableBytes: 5 }, same: true },
    { label: "no key, another label", known: tiny, seen: { ...tiny, name: "OTHER" }, same: false },
    { label: "no key, another size", known: tiny, seen: { ...tiny, totalBytes: 1_000 }, same: false },
    { label: "no key, another file system", known: tiny, seen: { ...tiny, fileSystem: "exFAT" }, same: false },
    { label: "no key, a volume with one", known: tiny, seen: { ...tiny, volumeId: "{CCCC}" }, same: false },
    { label: "no key, the system disk", known: tiny, seen: system, same: false },
  ])("$label: $same", ({ known, seen, same }) => {
    expect(sameVolume(known, seen)).toBe(same);
  });
});

describe("a destination chosen from the drive list", () => {
  it.each([
    { label: "with a key, unmounted", drive: usb, after: [] as Drive[], said: gone },
    { label: "with a key, another volume at its mount point", drive: usb, after: [{ ...usb, volumeSerial: "0000-0001" }], said: gone },
    { label: "without a volume ID, unmounted", drive: tiny, after: [] as Drive[], said: tinyGone },
    {
      label: "without a volume ID, another stick at its mount point",
      drive: tiny,
      after: [{ ...tiny, volumeSerial: "0000-0001" }],
      said: tinyGone,
    },
  ])("is dropped by the next refresh once it has gone, $label", async ({ drive, after, said }) => {
    const { page, state, world } = await copyPage([drive]);
    page.devices.chooseDrive(drive.mountPoint);
    await settle();
    expect(state.chosenDrive).toEqual(drive);
    expect(page.writes.canCopy.value).toBe(true);
    world.mounted = [music, ...after];
    await page.devices.refreshDrives();
    await settle();
    expect(state.targetPath).toBe("");
    expect(state.chosenDrive).toBeNull();
    expect(page.writes.canCopy.value).toBe(false);
    // The device message says it went; nothing said of it before stays,
    // and the disk of the music folder is no destination to speak of.
    expect(page.root.deviceMessage.text).toBe(said);
    expect(page.history.unrememberable.value).toBeNull();
    expect(state.identifiedDevice).toBeNull();
  });

  it.each([
    { label: "with a key, relabelled", drive: usb, after: { ...usb, name: "RENAMED", availableBytes: 1_000 } },
    { label: "without a volume ID, its free space changed", drive: tiny, after: { ...tiny, availableBytes: 10 } },
  ])("stays while the same volume is listed at its mount point, $label", async ({ drive, after }) => {
    const { page, state, world } = await copyPage([drive]);
    page.devices.chooseDrive(drive.mountPoint);
    await settle();
    const said = page.root.deviceMessage.text;
    world.mounted = [music, after];
    await page.devices.refreshDrives();
    await settle();
    expect(state.targetPath).toBe(drive.mountPoint);
    expect(state.chosenDrive).toEqual(after);
    expect(page.root.deviceMessage.text).toBe(said);
  });

  it("a folder chosen with the folder dialog stays a folder destination; the copy's re-check still refuses another volume", async () => {
    const { host, page, state, world } = await copyPage([tiny]);
    host.answers.set("pickFolder", tiny.mountPoint);
    await page.devices.chooseTarget();
    await settle();
    expect(state.chosenDrive).toBeNull();
    expect(page.root.deviceMessage.text).toBe("TINY has no volume ID, so it cannot be remembered. You can still copy music.");
    world.mounted = [music];
    await page.devices.refreshDrives();
    await settle();
    expect(state.targetPath).toBe(tiny.mountPoint);

    // The mount folder now lies on the system disk, which has no key either.
    host.calls.length = 0;
    await page.writes.runWrite("prepare");
    expect(host.calls[0]).toEqual({ command: "identify_device", args: { path: tiny.mountPoint } });
    expect(host.names()).not.toContain("prepare_usb");
    expect(state.targetPath).toBe("");
    expect(page.root.operationError.text).toBe(refused);
  });

  it.each([
    { kind: "prepare", command: "prepare_usb" },
    { kind: "diagnose", command: "create_diagnostic_at_root" },
  ] as const)("is read again before $command, which is not sent once the drive has gone", async ({ kind, command }) => {
    const { host, page, state, world } = await copyPage([tiny]);
    if (kind === "diagnose") page.root.navigate("diagnose");
    host.answers.set(command, result(tiny.mountPoint));
    // Its identification failed, so there is nothing to check it again by.
    const identify = host.answers.get("identify_device");
    host.answers.set("identify_device", () => Promise.reject("无法识别所选位置所属磁盘：Input/output error (os error 5)"));
    page.devices.chooseDrive(tiny.mountPoint);
    await settle();
    expect(state.identifiedDevice).toBeNull();
    // Pulled since: the page has not read the drives again.
    world.mounted = [music];
    host.calls.length = 0;
    await page.writes.runWrite(kind);
    await settle();
    expect(host.names()).toEqual(["listen", "list_drives", "list_drives"]);
    expect(state.targetPath).toBe("");
    expect(page.root.operationError.text).toBe(refused);
    expect(page.root.deviceMessage.text).toBe(tinyGone);

    // Mounted again and chosen again, it is written to.
    host.answers.set("identify_device", identify);
    world.mounted = [music, tiny];
    await page.devices.refreshDrives();
    page.devices.chooseDrive(tiny.mountPoint);
    await settle();
    host.calls.length = 0;
    await page.writes.runWrite(kind);
    expect(host.names()).toEqual(["identify_device", "list_drives", command, "list_drives"]);
  });
});

describe("a write to a drive chosen from the list", () => {
  // What the write carries of the drive: the fields native code compares.
  const volumeOf = (drive: Drive) => ({
    volumeId: drive.volumeId,
    volumeSerial: drive.volumeSerial,
    name: drive.name,
    fileSystem: drive.fileSystem,
    totalBytes: drive.totalBytes,
  });
  const writes = [
    { kind: "prepare", command: "prepare_usb", placement: "root", sent: (args: Record<string, unknown>) => (args.request as Record<string, unknown>) },
    { kind: "diagnose", command: "create_diagnostic_at_root", placement: "root", sent: (args: Record<string, unknown>) => args },
    { kind: "diagnose", command: "create_diagnostic", placement: "folder", sent: (args: Record<string, unknown>) => args },
  ] as const;
  const setUp = async (drives: Drive[], { kind, placement }: (typeof writes)[number]) => {
    const opened = await copyPage(drives);
    if (kind === "diagnose") {
      opened.page.root.navigate("diagnose");
      opened.state.placement = placement;
    }
    return opened;
  };

  it.each(writes)("$command carries the drive as the newest reading lists it", async (write) => {
    const { host, page, world } = await setUp([usb], write);
    host.answers.set(write.command, result(usb.mountPoint));
    page.devices.chooseDrive(usb.mountPoint);
    await settle();
    // Relabelled since it was chosen: the same drive by its key.
    const relabelled = { ...usb, name: "RENAMED", availableBytes: 19_000_000 };
    world.mounted = [music, relabelled];
    await page.writes.runWrite(write.kind);
    const [call] = host.callsOf(write.command);
    expect(write.sent(call?.args ?? {}).targetVolume).toEqual(volumeOf(relabelled));
  });

  it.each(writes)("$command to a folder chosen with the folder dialog carries no drive", async (write) => {
    const { host, page } = await setUp([usb], write);
    host.answers.set(write.command, result(usb.mountPoint));
    host.answers.set("pickFolder", usb.mountPoint);
    await page.devices.chooseTarget();
    await settle();
    await page.writes.runWrite(write.kind);
    const [call] = host.callsOf(write.command);
    expect(call).toBeDefined();
    expect(write.sent(call?.args ?? {})).not.toHaveProperty("targetVolume");
  });

  it.each([
    {
      label: "no longer on it",
      refusal: "目标位置已不在所选设备上，未写入任何内容：/media/you/TINY",
      said: refused,
    },
    {
      label: "not confirmed to be on it",
      refusal: "无法确认目标位置仍在所选设备上，未写入任何内容：Input/output error (os error 5)",
      said: "Could not confirm that the destination is still on the chosen device. Nothing was written: Input/output error (os error 5) Select the destination device again before continuing. Its previous rules will not be applied.",
    },
  ])("refused as $label, drops the drive, reads the drives again and says the drive changed", async ({ refusal, said }) => {
    const write = writes[2];
    const { host, page, state } = await setUp([tiny], write);
    host.answers.set(write.command, () => Promise.reject(refusal));
    page.devices.chooseDrive(tiny.mountPoint);
    await settle();
    host.calls.length = 0;
    await page.writes.runWrite(write.kind);
    expect(host.names().slice(-2)).toEqual([write.command, "list_drives"]);
    expect(state.targetPath).toBe("");
    expect(state.chosenDrive).toBeNull();
    expect(page.root.operationError.text).toBe(said);
    // Nothing was made: the folder name stays as it was.
    expect(state.testFolderName).toBe("USB-Velmarine-Test");
  });
});

describe("a device that went", () => {
  it("is followed by every later refresh: the message and its saved card say where it is", async () => {
    const { page, state, world, stored } = await copyPage([usb]);
    page.devices.chooseDrive(usb.mountPoint);
    await settle();
    expect(page.root.deviceMessage.text).toBe("Recognized STICK.");
    const lastMount = () => stored().devices.find((device) => device.name === "STICK")?.lastMount;

    world.mounted = [music, { ...usb, mountPoint: "/media/usb2" }];
    await page.devices.refreshDrives();
    await settle();
    expect(page.root.deviceMessage.text).toBe(nowAt("/media/usb2"));
    expect(lastMount()).toBe("/media/usb2");

    // Back where it was, seen from the saved devices: said there, and no longer in the copy view.
    page.root.navigate("history");
    world.mounted = [music, usb];
    await page.devices.refreshDrives();
    await settle();
    expect(page.root.deviceMessage.text).toBe(nowAt("/media/usb"));
    expect(lastMount()).toBe("/media/usb");
    expect(state.identifiedDevice).toBeNull();
    page.root.goBack();
    expect(page.root.deviceMessage.text).toBe("");

    page.root.navigate("history");
    world.mounted = [music];
    await page.devices.refreshDrives();
    await settle();
    expect(page.root.deviceMessage.text).toBe(gone);
    expect(lastMount()).toBe("/media/usb");

    // Chosen again, it is identified anew, and no longer followed.
    world.mounted = [music, usb];
    page.root.goBack();
    await page.devices.refreshDrives();
    page.devices.chooseDrive(usb.mountPoint);
    await settle();
    expect(page.root.deviceMessage.text).toBe("Recognized STICK.");
    page.root.navigate("history");
    await page.devices.refreshDrives();
    await settle();
    expect(page.root.deviceMessage.text).toBe("");
  });

  it("a stick without a volume ID mounted again is said to be back, never the disk under its mount folder", async () => {
    const { page, state, world } = await copyPage([tiny]);
    page.devices.chooseDrive(tiny.mountPoint);
    await settle();
    world.mounted = [music];
    await page.devices.refreshDrives();
    await settle();
    expect(page.root.deviceMessage.text).toBe(tinyGone);
    world.mounted = [music, tiny];
    await page.devices.refreshDrives();
    await settle();
    expect(page.root.deviceMessage.text).toBe(tinyNowAt(tiny.mountPoint));
    expect(state.targetPath).toBe("");
    expect(state.identifiedDevice).toBeNull();
  });
});

describe("the space check", () => {
  it("gives what the selection needs, with what is kept free, and what is free", async () => {
    const { page, state } = await copyPage([usb]);
    page.devices.chooseDrive(usb.mountPoint);
    await settle();
    expect(page.writes.spaceShort.value).toBeNull();
    state.drives = [music, { ...usb, availableBytes: 8_000_000 }];
    const kept = 1_048_576 + 2 * 65_536;
    expect(page.writes.spaceShort.value).toEqual({ needed: 7_000_000 + kept, selected: 7_000_000, kept, available: 8_000_000 });
    expect(page.writes.canCopy.value).toBe(false);
  });

  // The free space that a running copy is using up is no reason against it;
  // once it has ended the check is about copying again.
  it("gives no verdict while a copy runs, though the drive list shows what it used up", async () => {
    const { host, page, state, world } = await copyPage([usb]);
    page.devices.chooseDrive(usb.mountPoint);
    await settle();
    host.answers.set("prepare_usb", "hold");
    const copying = page.writes.runWrite("prepare");
    await settle();
    world.mounted = [music, { ...usb, availableBytes: 1_000_000 }];
    state.drives = world.mounted;
    expect(state.operationKind).toBe("prepare");
    expect(page.writes.spaceShort.value).toBeNull();
    host.release("prepare_usb", result(usb.mountPoint));
    await copying;
    expect(state.copyResult).not.toBeNull();
    expect(page.writes.spaceShort.value?.available).toBe(1_000_000);
  });
});

describe("what is said of a drive", () => {
  // Copies speak of their destination only: the disk that holds the music
  // folder is not identified, remembered or named while none is chosen.
  it("in mode copy without a destination: nothing, and the music folder's disk is not remembered", async () => {
    const { host, page, state, stored } = await copyPage([usb]);
    expect(host.callsOf("identify_device").map((call) => call.args)).toEqual([{ path: "/music" }]);
    host.calls.length = 0;
    state.sourceFolder = "/home/you/Music";
    await settle();
    expect(host.callsOf("identify_device")).toEqual([]);
    expect(state.identifiedDevice).toBeNull();
    expect(page.root.deviceMessage.text).toBe("");
    page.root.navigate("history");
    await settle();
    expect(state.identifiedDevice).toBeNull();
    expect(stored().devices.map((device) => device.name)).toEqual(["MUSIC"]);
  });

  it("a drive with a key whose record was deleted is named when it goes, with no word of a history", async () => {
    const { page, state, world } = await copyPage([usb]);
    page.devices.chooseDrive(usb.mountPoint);
    await settle();
    const key = page.history.identifiedKey.value as string;
    page.history.deleteDeviceRecord(key);
    world.mounted = [music];
    await page.devices.refreshDrives();
    await settle();
    expect(state.targetPath).toBe("");
    expect(page.root.deviceMessage.text).toBe("STICK is not in the drive list. Reconnect it, then select the destination.");
  });
});
