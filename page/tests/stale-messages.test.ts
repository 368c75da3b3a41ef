// @vitest-environment node
// What the page says stays true: a view's operation error and device
// message go once the destination, the source or the free space they are
// about has changed, in every view; and every message, however its text is
// built, reads in the language chosen after it was shown.
import { afterEach, describe, expect, it } from "vitest";
import { computed } from "vue";
import { describeError } from "../src/app/errors";
import { messageText } from "../src/app/state";
import { switchLocale } from "../src/app/texts";
import type { Drive, LibraryScan } from "../src/rules/records";
import { FakeHost, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";
import { usb } from "./usb-drive";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

// Formatted without a partition table: it can never be remembered.
const tiny: Drive = { ...usb, name: "TINY", mountPoint: "/media/tiny", volumeId: null, availableBytes: 18_432 };
const music: Drive = { ...usb, name: "MUSIC", mountPoint: "/music", volumeId: "{BBBB}", volumeSerial: "5E6F-7A8B" };

const scan: LibraryScan = {
  rootPath: "/music",
  tracks: [libraryTrack("a", { sizeBytes: 4_000_000 }), libraryTrack("CON", { sizeBytes: 3_000_000 })],
  skippedMetadata: 0,
  warnings: [],
};

const refusedForSpace = (available: number) => `目标可用空间不足：需要至少 8131072 字节（含保留空间），当前 ${available} 字节。`;

/** A page with the music folder scanned and identified; `drives` are the volumes as they are now. */
async function musicPage() {
  const drives = [music, usb, tiny].map((drive) => ({ ...drive }));
  const host = new FakeHost();
  host.answers.set("list_drives", () => drives.map((drive) => ({ ...drive })));
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("identify_device", ({ path }: { path: string }) => ({ ...(drives.find((drive) => drive.mountPoint === path) ?? music) }));
  host.answers.set("pickFolder", "/music");
  const page = pageOn(host);
  stop = page.stop;
  await page.library.chooseSourceFolder();
  await settle();
  return { host, page, state: page.root.state, drives };
}

/** `path` chosen as the destination in the view shown, and identified. */
async function chooseTarget(page: Awaited<ReturnType<typeof musicPage>>["page"], path: string) {
  page.root.state.targetPath = path;
  await settle();
}

describe("a message goes once what it is about has changed", () => {
  it("a copy's failure goes in every view when the destination changes in another, and is not shown on coming back", async () => {
    const { host, page, state } = await musicPage();
    state.mode = "copy";
    await chooseTarget(page, usb.mountPoint);
    host.answers.set("prepare_usb", () =>
      Promise.reject({ message: "目标已存在，不会覆盖：/media/usb/Big1 7。请换一个新文件夹名称。", folder: "/media/usb/Big1 7" }),
    );
    await page.writes.runWrite("prepare");
    expect(page.root.operationError.text).toMatch(/^The destination already exists/);

    page.root.navigate("diagnose");
    await settle();
    expect(page.root.operationError.text).toBe("");
    // A notice is about nothing in particular: it stays.
    page.root.notice.set("kept");
    await chooseTarget(page, tiny.mountPoint);
    expect(page.root.notice.text).toBe("kept");
    page.root.goBack();
    await settle();
    expect(state.view).toBe("library");
    expect(page.root.operationError.text).toBe("");
  });

  it("a refusal for want of space goes when a refresh finds other free space, and stays while the figure is the same", async () => {
    const { host, page, state, drives } = await musicPage();
    state.mode = "copy";
    await chooseTarget(page, usb.mountPoint);
    // The drive filled up after the page read it: native code refuses.
    drives[1]!.availableBytes = 7_000_000;
    host.answers.set("prepare_usb", () => Promise.reject(refusedForSpace(7_000_000)));
    await page.writes.runWrite("prepare");
    const refusal = page.root.operationError.text;
    expect(refusal).toMatch(/^Not enough space: .* 6\.7 MB are available\.$/);
    // The figure read again after the write is the one the refusal states.
    await page.devices.refreshDrives();
    expect(page.root.operationError.text).toBe(refusal);
    expect(page.writes.canCopy.value).toBe(false);

    drives[1]!.availableBytes = 12_000_000;
    await page.devices.refreshDrives();
    expect(page.writes.canCopy.value).toBe(true);
    expect(page.root.operationError.text).toBe("");
  });

  it("a failure that states no free space stays after a refresh that finds other free space", async () => {
    const { host, page, state, drives } = await musicPage();
    state.mode = "copy";
    await chooseTarget(page, usb.mountPoint);
    host.answers.set("prepare_usb", () => Promise.reject("写入 a.mp3 失败：Input/output error (os error 5)"));
    await page.writes.runWrite("prepare");
    const failure = page.root.operationError.text;
    expect(failure).not.toBe("");
    drives[1]!.availableBytes = 1_000_000;
    await page.devices.refreshDrives();
    expect(page.root.operationError.text).toBe(failure);
  });

  it("a failure of the in-place save goes when a scan of the same folder ends, not while it runs", async () => {
    const { host, page } = await musicPage();
    host.answers.set("preview_maintenance", () => Promise.reject("maintenance:unsupportedName: CON.mp3"));
    await page.maintenance.previewMaintenance();
    expect(page.root.operationError.text).toMatch(/^This filename is not allowed .*: CON\.mp3$/);

    host.answers.set("scan_library", "hold");
    const choosing = page.library.chooseSourceFolder();
    await settle();
    expect(page.root.operationError.text).toMatch(/CON\.mp3$/);
    host.release("scan_library", { ...scan, tracks: scan.tracks.slice(0, 1) });
    await choosing;
    expect(page.root.operationError.text).toBe("");
  });

  it("a failure of test clips stays when the source is scanned again: it is about their destination only", async () => {
    const { host, page } = await musicPage();
    page.root.navigate("diagnose");
    await chooseTarget(page, tiny.mountPoint);
    host.answers.set("create_diagnostic_at_root", () =>
      Promise.reject("诊断写入空间不足：需要至少 1670259 字节（含保留空间），当前 18432 字节。"),
    );
    await page.writes.runWrite("diagnose");
    const refusal = page.root.operationError.text;
    expect(refusal).toMatch(/^Not enough space for test files: .* 18\.0 KB are available\.$/);
    await page.library.scanSource("/music");
    expect(page.root.operationError.text).toBe(refusal);
    await chooseTarget(page, usb.mountPoint);
    expect(page.root.operationError.text).toBe("");
  });

  it("a device message shows only while its view's device path is the one it was written about", async () => {
    const { page, state } = await musicPage();
    state.mode = "copy";
    page.root.navigate("diagnose");
    await chooseTarget(page, tiny.mountPoint);
    expect(page.root.deviceMessage.text).toBe("TINY has no volume ID, so it cannot be remembered. You can still copy music.");

    // The destination changes in the copy view: the test view no longer says anything of TINY.
    page.root.goBack();
    await chooseTarget(page, "/music/Out");
    expect(page.root.deviceMessage.text).toBe("Recognized MUSIC.");
    page.root.navigate("diagnose");
    await settle();
    expect(page.root.deviceMessage.text).toBe("");
    // The organize mode's message is about the source folder, which has not changed.
    page.root.goBack();
    state.mode = "maintain";
    await settle();
    expect(page.root.deviceMessage.text).toBe("Recognized MUSIC.");
  });

  it("what a failed re-check says stays after the destination that it dropped", async () => {
    const { host, page, state } = await musicPage();
    state.mode = "copy";
    await chooseTarget(page, usb.mountPoint);
    host.answers.set("identify_device", { ...usb, volumeSerial: "FFFF-0000" });
    await page.writes.runWrite("prepare");
    await settle();
    expect(state.targetPath).toBe("");
    expect(page.root.operationError.text).toMatch(/^The device was disconnected/);
    host.answers.set("identify_device", tiny);
    await chooseTarget(page, tiny.mountPoint);
    expect(page.root.operationError.text).toBe("");
  });
});

describe("every message reads in the language chosen after it was shown", () => {
  it("a failure described once in French reads in English after the switch, in a computed value too", async () => {
    switchLocale("fr");
    const { host, page, state } = await musicPage();
    host.answers.set("get_maintenance_status", () => Promise.reject("maintenance:volumeUnidentified: serial"));
    await page.loadMaintenanceStatus();
    page.library.commitPosition("a", "9");
    page.root.deviceMessage.set(() => describeError("maintenance:collision"));
    const shown = computed(() => [messageText(state.statusError), messageText(state.orderNotice), page.root.deviceMessage.text]);
    expect(shown.value[0]).toMatch(/^Le numéro de série de ce lecteur est illisible/);
    expect(shown.value[1]).toMatch(/^Saisissez/);

    switchLocale("en");
    expect(shown.value).toEqual([
      "This drive’s serial number cannot be read, so a change made here could not be reliably undone later. A filename order cannot be saved here; copying to a new folder still works.",
      "Enter a whole-number position from 1 to 2.",
      "A filename is already in use. No existing file will be replaced. Check this folder before trying again.",
    ]);
  });
});
