// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { failureFolder, failureText } from "../src/app/errors";
import { joinTarget, nextFolderName } from "../src/app/writes";
import { deviceKey } from "../src/rules/device-key";
import type { CopyResult, Drive, LibraryScan } from "../src/rules/records";
import { switchLocale } from "../src/app/texts";
import { FakeHost, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";
import { usb } from "./usb-drive";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

const scan: LibraryScan = {
  rootPath: "/music",
  tracks: [
    libraryTrack("a", { sizeBytes: 4_000_000 }),
    libraryTrack("b", { sizeBytes: 3_000_000 }),
    libraryTrack("c", { sizeBytes: 3_000_000 }),
  ],
  skippedMetadata: 0,
  warnings: [],
};

function result(fields: Partial<CopyResult> = {}): CopyResult {
  return { outputPath: "/media/usb/Mix", filesCopied: 3, bytesCopied: 10, verified: true, manifestPath: "/m", warnings: [], ...fields };
}

/** A failure about a folder left behind or found already there, as native code answers it. */
function inFolder(message: string, folder: string) {
  return { message, folder };
}

/** A page in mode "copy" with the three tracks listed and `usb` identified as the target. */
async function copyPage() {
  const host = new FakeHost();
  host.answers.set("list_drives", [usb]);
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("identify_device", usb);
  host.answers.set("pickFolder", "/music");
  const page = pageOn(host);
  stop = page.stop;
  const { state } = page.root;
  await page.library.chooseSourceFolder();
  state.mode = "copy";
  state.targetPath = "/media/usb";
  await settle();
  host.calls.length = 0;
  return { host, page, state };
}

describe("joinTarget", () => {
  it.each([
    ["E:\\", "Mix", "E:\\Mix"],
    ["E:\\Music\\\\", "Mix", "E:\\Music\\Mix"],
    ["/media/usb/", "Mix", "/media/usb/Mix"],
    ["/media/usb", "Mix", "/media/usb/Mix"],
    ["", "Mix", "No destination selected yet"],
  ])("%j and %j give %j", (base, name, joined) => {
    expect(joinTarget(base, name)).toBe(joined);
  });
});

describe("nextFolderName", () => {
  const hundred = "x".repeat(100);
  it.each([
    ["Mix", "Mix 2"],
    ["Mix 2", "Mix 3"],
    ["Mix 9", "Mix 10"],
    ["Mix 2b", "Mix 2b 2"],
    ["2", "2 2"],
    // Cut where the number would make the name too long.
    [hundred, `${"x".repeat(98)} 2`],
    [`${"x".repeat(98)} 9`, `${"x".repeat(97)} 10`],
  ])("after %j offers %j", (name, next) => {
    expect(nextFolderName(name)).toBe(next);
  });
});

describe("deviceKey", () => {
  it.each([
    { label: "trimmed and lower-cased", id: " {AbC} ", serial: "1A2B-3C4D ", key: '["{abc}","1a2b-3c4d"]' },
    { label: "escaped as JSON", id: 'a\\b"c', serial: "x", key: '["a\\\\b\\"c","x"]' },
    { label: "no id", id: null, serial: "1A2B-3C4D", key: null },
    { label: "a blank serial", id: "{a}", serial: "  ", key: null },
  ])("$label", ({ id, serial, key }) => {
    expect(deviceKey({ volumeId: id, volumeSerial: serial })).toBe(key);
  });
});

describe("the copy panel's checks", () => {
  it("needs the selected size, 1 MiB and 64 KiB per track free on the target drive", async () => {
    const { page, state } = await copyPage();
    const needed = 10_000_000 + 1_048_576 + 3 * 65_536;
    state.drives = [{ ...usb, availableBytes: needed - 1 }];
    expect(page.writes.spaceEnough.value).toBe(false);
    expect(page.writes.canCopy.value).toBe(false);
    state.drives = [{ ...usb, availableBytes: needed }];
    expect(page.writes.spaceEnough.value).toBe(true);
    expect(page.writes.canCopy.value).toBe(true);
  });

  // The identified device is read again only where it has a device key; the
  // list is read after every write and refresh, so the check uses its figure
  // for the same mount point, as the drop-down shows it.
  it.each([
    { label: "with a device key", drive: usb },
    { label: "without a volume ID", drive: { ...usb, volumeId: null } },
  ])("takes the free space of the newest drive list for the target's mount point, $label", async ({ drive }) => {
    const { host, page, state } = await copyPage();
    host.answers.set("identify_device", drive);
    host.answers.set("list_drives", [drive]);
    await page.devices.refreshDrives();
    state.targetPath = "";
    await settle();
    state.targetPath = drive.mountPoint;
    await settle();
    expect(page.writes.spaceEnough.value).toBe(true);
    // The copy used 10 MB: the list read after it has 9 MB left, too few for another.
    host.answers.set("prepare_usb", result());
    host.answers.set("list_drives", [{ ...drive, availableBytes: 9_000_000 }]);
    await page.writes.runWrite("prepare");
    expect(state.copyResult).not.toBeNull();
    expect(page.writes.spaceEnough.value).toBe(false);
    // Space freed elsewhere and the list refreshed: the copy is offered again.
    host.answers.set("list_drives", [{ ...drive, availableBytes: 30_000_000 }]);
    await page.devices.refreshDrives();
    expect(page.writes.spaceEnough.value).toBe(true);
  });

  it("never refuses on space a drive whose size cannot be read (0 bytes in all)", async () => {
    const { page, state } = await copyPage();
    const unreadable = { ...usb, totalBytes: 0, availableBytes: 0 };
    state.drives = [unreadable];
    state.identifiedDevice = unreadable;
    expect(page.writes.spaceEnough.value).toBe(true);
    expect(page.writes.canCopy.value).toBe(true);
  });

  it("passes the space check for a folder that is no listed drive, and needs a target", async () => {
    const { page, state } = await copyPage();
    state.targetPath = "/media/usb/Music";
    await settle();
    state.identifiedDevice = null;
    expect(page.writes.targetDrive.value).toBeNull();
    expect(page.writes.spaceEnough.value).toBe(true);
    state.targetPath = "";
    expect(page.writes.canCopy.value).toBe(false);
  });

  it("a blank subfolder name is a problem; an empty one copies straight into the target", async () => {
    const { page, state } = await copyPage();
    state.subfolderName = "   ";
    expect(page.writes.subfolderProblem.value).toBe("Enter a name for the new folder.");
    expect(page.writes.canCopy.value).toBe(false);
    state.subfolderName = "";
    expect(page.writes.prepareRequest().folderName).toBe("");
    expect(page.writes.copyDestination.value).toBe("/media/usb");
  });
});

describe("the copy", () => {
  it("re-checks the device, subscribes to progress and sends the selected tracks in list order", async () => {
    const { host, page, state } = await copyPage();
    page.library.moveById("c", "a");
    page.library.toggleTrack("b");
    state.subfolderName = "Mix";
    host.answers.set("prepare_usb", result({ filesCopied: 2 }));
    await page.writes.runWrite("prepare");
    expect(host.calls).toEqual([
      { command: "identify_device", args: { path: "/media/usb" } },
      { command: "listen", args: { event: "prepare-progress" } },
      {
        command: "prepare_usb",
        args: {
          request: {
            sourceRoot: "/music",
            targetPath: "/media/usb",
            folderName: "Mix",
            trackPaths: ["/music/c.mp3", "/music/a.mp3"],
            numberedNames: true,
          },
        },
      },
      // The drives are read again: the copy used their space.
      { command: "list_drives", args: undefined },
    ]);
    expect(state.copyResult?.filesCopied).toBe(2);
    expect(state.operationKind).toBeNull();
    // "Mix" exists now: the next copy is offered a new folder, and the result stays.
    expect(state.subfolderName).toBe("Mix 2");
    expect(page.writes.copyDestination.value).toBe("/media/usb/Mix 2");
    state.numbering = false;
    expect(state.copyResult).toBeNull();
  });

  // The drives are read again with the overlay up: a result shown before
  // that ends would sit under the overlay. One about a drive the re-read
  // found elsewhere (or not at all) is shown all the same, saying that the
  // drive has gone: the write was done.
  it.each([
    { kind: "prepare", command: "prepare_usb", drives: [usb], gone: false },
    { kind: "diagnose", command: "create_diagnostic_at_root", drives: [usb], gone: false },
    { kind: "prepare", command: "prepare_usb", drives: [{ ...usb, mountPoint: "/media/usb1" }], gone: true },
    { kind: "diagnose", command: "create_diagnostic_at_root", drives: [], gone: true },
  ] as const)("a $command result comes with the overlay's end ($drives.0.mountPoint)", async ({ kind, command, drives, gone }) => {
    const { host, page, state } = await copyPage();
    if (kind === "diagnose") {
      page.root.navigate("diagnose");
      state.placement = "root";
    }
    host.answers.set(command, result());
    host.answers.set("list_drives", "hold");
    const running = page.writes.runWrite(kind);
    await settle();
    expect(host.names().at(-1)).toBe("list_drives");
    expect(state.operationKind).toBe(kind);
    expect([state.copyResult, state.testResult]).toEqual([null, null]);
    host.release("list_drives", drives);
    await running;
    expect(state.operationKind).toBeNull();
    const shownResult = kind === "prepare" ? state.copyResult : state.testResult;
    expect(shownResult).not.toBeNull();
    expect(kind === "prepare" ? state.copyDriveGone : state.testDriveGone).toBe(gone);
    expect(state.targetPath === "").toBe(gone);
  });

  it("a reply with verified false is a failure, never a result", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("prepare_usb", result({ verified: false, outputPath: "\\\\?\\E:\\Mix" }));
    await page.writes.runWrite("prepare");
    expect(state.copyResult).toBeNull();
    expect(page.root.operationError.text).toBe("Verification failed. This copy is not complete. Please check E:\\Mix");
  });

  it("a failed re-check sends no file command, empties the target and shows the wrapped reason", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("identify_device", { ...usb, volumeSerial: "FFFF-0000" });
    await page.writes.runWrite("prepare");
    expect(host.calls[0]).toEqual({ command: "identify_device", args: { path: "/media/usb" } });
    expect(host.names()).not.toContain("prepare_usb");
    expect(state.targetPath).toBe("");
    expect(state.identifiedPath).not.toBe("/media/usb");
    expect(state.operationKind).toBeNull();
    expect(page.root.operationError.text).toBe(
      "The device was disconnected, its identity changed, or the destination changed. Select the destination device again before continuing. Its previous rules will not be applied.",
    );
  });

  it("Cancel pressed during the re-check ends the flow before any file command", async () => {
    const { host, page } = await copyPage();
    host.answers.set("identify_device", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    await page.operation.requestCancel();
    await page.operation.requestCancel();
    host.release("identify_device", usb);
    await running;
    expect(host.names()).toEqual(["identify_device", "cancel_operation", "listen", "list_drives"]);
    expect(host.callsOf("cancel_operation")[0]?.args).toBeUndefined();
    expect(page.root.operationError.text).toBe("");
    expect(page.root.operationStopped.text).toBe("The operation was cancelled before anything was written.");
  });

  it("a progress event after Cancel sends the id-less cancel once more, and only once", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("prepare_usb", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    await page.operation.requestCancel();
    const progress = { phase: "copying", completedFiles: 0, totalFiles: 3, copiedBytes: 0, totalBytes: 10, currentFile: "\\\\?\\E:\\Mix\\a.mp3" };
    host.emit("prepare-progress", progress);
    host.emit("prepare-progress", { ...progress, completedFiles: 1 });
    await settle();
    expect(host.callsOf("cancel_operation")).toEqual([
      { command: "cancel_operation", args: undefined },
      { command: "cancel_operation", args: undefined },
    ]);
    expect(state.progress?.currentFile).toBe("E:\\Mix\\a.mp3");
    host.release("prepare_usb", inFolder("操作已取消。未完成目录已保留：/media/usb", "/media/usb"), true);
    await running;
    // A stop, not a failure: what was verified before it and where it stays.
    expect(page.root.operationError.text).toBe("");
    expect(page.root.operationStopped.text).toBe(
      "1 file was written and verified.\nThe operation was cancelled. What was written so far has been kept: /media/usb",
    );
    expect(state.lastOutcome).toEqual({ kind: "prepare", end: "stopped" });
  });

  it("a failure that comes after Cancel was pressed is still a failure", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("prepare_usb", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    await page.operation.requestCancel();
    host.release("prepare_usb", "写入 a.mp3 失败：No space left on device (os error 28)", true);
    await running;
    expect(page.root.operationStopped.text).toBe("");
    expect(page.root.operationError.text).not.toBe("");
    expect(state.lastOutcome).toEqual({ kind: "prepare", end: "failed" });
  });

  it("a failed cancel request says so in the notice and lets Cancel be pressed again", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("prepare_usb", "hold");
    host.answers.set("cancel_operation", () => Promise.reject("主窗口尚未就绪。"));
    const running = page.writes.runWrite("prepare");
    await settle();
    await page.operation.requestCancel();
    expect(state.cancelRequested).toBe(false);
    expect(page.root.notice.text).toBe("Could not send the cancel request: The main window is not ready yet.");
    host.release("prepare_usb", result());
    await running;
  });

  it("a refused progress subscription ends the flow; the next flow subscribes again", async () => {
    const { host, page, state } = await copyPage();
    host.listenFailures = 1;
    host.answers.set("prepare_usb", result());
    await page.writes.runWrite("prepare");
    expect(host.names()).toEqual(["identify_device", "listen", "list_drives"]);
    expect(page.root.operationError.text).toBe("listen refused");
    expect(state.operationKind).toBeNull();
    await page.writes.runWrite("prepare");
    expect(host.names().slice(3)).toEqual(["identify_device", "listen", "prepare_usb", "list_drives"]);
    expect(state.copyResult).not.toBeNull();
  });

  it.each([
    { label: "a copy counts bytes", completedFiles: 0, totalFiles: 8, copiedBytes: 53_000_000, totalBytes: 848_000_000, percent: 6 },
    { label: "never 100 before the last byte", completedFiles: 7, totalFiles: 8, copiedBytes: 847_999_999, totalBytes: 848_000_000, percent: 99 },
    { label: "maintenance counts files", completedFiles: 1, totalFiles: 3, copiedBytes: 0, totalBytes: 0, percent: 33 },
  ])("the percent while it runs: $label", async ({ label: _label, percent, ...counts }) => {
    const { host, page } = await copyPage();
    host.answers.set("prepare_usb", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    host.emit("prepare-progress", { phase: "copying", currentFile: "a.mp3", ...counts });
    expect(page.root.progressPercent.value).toBe(percent);
    host.release("prepare_usb", result());
    await running;
  });

  it("progress that arrives when no operation runs changes nothing", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("prepare_usb", result());
    await page.writes.runWrite("prepare");
    host.emit("prepare-progress", { phase: "verifying", completedFiles: 3, totalFiles: 3, copiedBytes: 0, totalBytes: 0, currentFile: "x" });
    expect(state.progress).toBeNull();
  });
});

describe("what a stopped or failed write says it left", () => {
  const kept = (cause: string) => inFolder(`${cause}未完成目录已保留（不会自动删除文件）：/media/usb/Mix`, "/media/usb/Mix");
  // The events of a copy of the three tracks (4, 3 and 3 MB): `bytes` of
  // the write so far, `name` the file being written or read back.
  const total = 10_000_000;
  const event = (phase: string, completedFiles: number, copiedBytes: number, currentFile: string, totalFiles = 3) => ({
    phase,
    completedFiles,
    totalFiles,
    copiedBytes,
    totalBytes: total,
    currentFile,
  });
  const copying = (completedFiles: number, bytes: number, name: string) => event("copying", completedFiles, bytes, name);
  const verifying = (completedFiles: number, bytes: number, name: string) => event("verifying", completedFiles, bytes, name);
  /** The events of the first file, from its first block to its manifest entry. */
  const firstFile = [copying(0, 0, "000001_JVX_a.mp3"), copying(0, 4_000_000, "000001_JVX_a.mp3"), verifying(0, 4_000_000, "000001_JVX_a.mp3"), verifying(1, 4_000_000, "000001_JVX_a.mp3")];
  const cancelled = "The operation was cancelled. What was written so far has been kept: /media/usb/Mix";
  const whole = (name: string) =>
    `${name} was written in full but not verified: it stays in the destination under its own name and is not in the manifest. For a verified copy, delete it or copy again.`;
  const short = (name: string) =>
    `${name} was not finished: it stays in the destination under its own name, but it is incomplete. Delete it or copy again; a player may still play it.`;

  it.each([
    {
      label: "a stop inside the first file: none verified, that file cut short",
      cancel: true,
      events: [copying(0, 0, "000001_JVX_a.mp3"), copying(0, 262_144, "000001_JVX_a.mp3")],
      reply: inFolder("操作已取消。未完成目录已保留：/media/usb/Mix", "/media/usb/Mix"),
      stopped: ["No file was completely written and verified.", short("000001_JVX_a.mp3"), cancelled],
      failed: [],
    },
    {
      label: "a stop while the second file is read back: it is whole, not verified",
      cancel: true,
      events: [...firstFile, copying(1, 4_000_000, "000002_JVX_b.mp3"), copying(1, 7_000_000, "000002_JVX_b.mp3"), verifying(1, 7_000_000, "000002_JVX_b.mp3")],
      reply: inFolder("操作已取消。未完成目录已保留：/media/usb/Mix", "/media/usb/Mix"),
      stopped: ["1 file was written and verified.", whole("000002_JVX_b.mp3"), cancelled],
      failed: [],
    },
    {
      label: "a stop after the last block of a file, before its read-back: whole by its track's size",
      cancel: true,
      events: [...firstFile, copying(1, 4_000_000, "000002_JVX_b.mp3"), copying(1, 7_000_000, "000002_JVX_b.mp3")],
      reply: inFolder("操作已取消。未完成目录已保留：/media/usb/Mix", "/media/usb/Mix"),
      stopped: ["1 file was written and verified.", whole("000002_JVX_b.mp3"), cancelled],
      failed: [],
    },
    {
      label: "a stop between two files: nothing unfinished",
      cancel: true,
      events: firstFile,
      reply: inFolder("操作已取消。未完成目录已保留：/media/usb/Mix", "/media/usb/Mix"),
      stopped: ["1 file was written and verified.", cancelled],
      failed: [],
    },
    {
      label: "a stop before any file, the folder it kept named only beside the shortened text",
      cancel: true,
      events: [],
      reply: inFolder("操作已取消。未完成目录已保留：/media/…/Mix", "/media/usb/Mix"),
      stopped: ["No file was completely written and verified.", "The operation was cancelled. What was written so far has been kept: /media/…/Mix"],
      failed: [],
    },
    {
      label: "a stop before the folder was made: native code's account alone",
      cancel: true,
      events: [],
      reply: "操作已取消。",
      stopped: ["The operation was cancelled."],
      failed: [],
    },
    {
      label: "a failure inside a file: its cause first, the file cut short",
      cancel: false,
      events: [...firstFile, copying(1, 4_000_000, "000002_JVX_b.mp3"), copying(1, 6_000_000, "000002_JVX_b.mp3")],
      reply: kept("写入 000002_JVX_b.mp3 失败：No space left on device (os error 28)；"),
      stopped: [],
      failed: [
        "Could not write 000002_JVX_b.mp3: No space left on device (os error 28). What was written so far has been kept; files are not deleted automatically: /media/usb/Mix",
        "1 file was written and verified.",
        short("000002_JVX_b.mp3"),
      ],
    },
    {
      label: "a failure of the read-back: the file was written in full, not verified",
      cancel: false,
      events: [verifying(0, 4_000_000, "000001_JVX_a.mp3")],
      reply: kept("校验 000001_JVX_a.mp3 失败：Input/output error (os error 5)；"),
      stopped: [],
      failed: [
        "Could not verify 000001_JVX_a.mp3: Input/output error (os error 5). What was written so far has been kept; files are not deleted automatically: /media/usb/Mix",
        "No file was completely written and verified.",
        whole("000001_JVX_a.mp3"),
      ],
    },
    {
      label: "a failure before any file: native code's account alone",
      cancel: false,
      events: [],
      reply: inFolder("目标已存在，不会覆盖：/media/usb/Mix。请换一个新文件夹名称。", "/media/usb/Mix"),
      stopped: [],
      failed: ["The destination already exists and will not be overwritten: /media/usb/Mix. Choose a new folder name."],
    },
  ])("$label", async ({ cancel, events, reply, stopped, failed }) => {
    const { host, page, state } = await copyPage();
    state.subfolderName = "Mix";
    host.answers.set("prepare_usb", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    for (const sent of events) host.emit("prepare-progress", sent);
    if (cancel) await page.operation.requestCancel();
    host.release("prepare_usb", reply, true);
    await running;
    expect(page.root.operationStopped.text.split("\n").filter(Boolean)).toEqual(stopped);
    expect(page.root.operationError.text.split("\n").filter(Boolean)).toEqual(failed);
  });

  // The page does not know the test clips' sizes: only the last one's, the
  // rest of the total.
  it.each([
    {
      label: "a clip before the last, its size unknown: not verified, maybe cut short",
      events: [event("copying", 1, 2_000, "02-tone.mp3", 4), event("copying", 1, 2_500, "02-tone.mp3", 4)],
      said: "02-tone.mp3 was not verified and may be cut short: it stays in the destination under its own name and is not in the manifest. Delete it or copy again; a player may still play it.",
    },
    {
      label: "the last clip short of the total: cut short",
      events: [event("copying", 3, total - 3_000, "04-tone.mp3", 4), event("copying", 3, total - 1_000, "04-tone.mp3", 4)],
      said: short("04-tone.mp3"),
    },
    {
      label: "the last clip up to the total: whole",
      events: [event("copying", 3, total - 3_000, "04-tone.mp3", 4), event("copying", 3, total, "04-tone.mp3", 4)],
      said: whole("04-tone.mp3"),
    },
  ])("test clips stopped inside a clip: $label", async ({ events, said }) => {
    const { host, page, state } = await copyPage();
    page.root.navigate("diagnose");
    state.placement = "folder";
    host.answers.set("create_diagnostic", "hold");
    const running = page.writes.runWrite("diagnose");
    await settle();
    for (const sent of events) host.emit("prepare-progress", sent);
    await page.operation.requestCancel();
    host.release("create_diagnostic", inFolder("操作已取消。未完成目录已保留：/media/usb/USB-Velmarine-Test", "/media/usb/USB-Velmarine-Test"), true);
    await running;
    expect(page.root.operationStopped.text.split("\n")[1]).toBe(said);
  });
});

describe("a failure's text and the folder it gives", () => {
  const inherited = Object.create({ message: "目标已存在", folder: "/media/usb/Mix" }) as object;
  it.each([
    { label: "a text", error: "操作已取消。", text: "操作已取消。", folder: null },
    { label: "an Error", error: new Error("listen refused"), text: "listen refused", folder: null },
    { label: "a text and its folder", error: inFolder("目标已存在", "/media/usb/Mix"), text: "目标已存在", folder: "/media/usb/Mix" },
    { label: "further fields beside them", error: { ...inFolder("目标已存在", "/m"), code: 7 }, text: "目标已存在", folder: "/m" },
    { label: "a text without a folder", error: { message: "目标已存在" }, text: "目标已存在", folder: null },
    { label: "a folder that is no text", error: { message: "目标已存在", folder: 5 }, text: "目标已存在", folder: null },
    { label: "a folder without a text", error: { message: null, folder: "/m" }, text: "[object Object]", folder: null },
    { label: "fields it only inherits", error: inherited, text: "[object Object]", folder: null },
    { label: "a list", error: ["目标已存在", "/m"], text: "目标已存在,/m", folder: null },
    { label: "null", error: null, text: "null", folder: null },
  ])("$label", ({ error, text, folder }) => {
    expect(failureText(error)).toBe(text);
    expect(failureFolder(error)).toBe(folder);
  });

  it("is shown in the current language, its text translated like any other", async () => {
    const { host, page, state } = await copyPage();
    state.subfolderName = "Mix";
    host.answers.set("prepare_usb", () => Promise.reject(inFolder("目标已存在，不会覆盖：/media/usb/Mix。请换一个新文件夹名称。", "/media/usb/Mix")));
    await page.writes.runWrite("prepare");
    expect(page.root.operationError.text).toBe("The destination already exists and will not be overwritten: /media/usb/Mix. Choose a new folder name.");
    switchLocale("zh-CN");
    expect(page.root.operationError.text).toBe("目标已存在，不会覆盖：/media/usb/Mix。请换一个新文件夹名称。");
  });
});

describe("the box of a stop", () => {
  it("stays over Help, and is gone once the person has been to another view", async () => {
    const { host, page } = await copyPage();
    host.answers.set("prepare_usb", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    await page.operation.requestCancel();
    host.release("prepare_usb", "操作已取消。", true);
    await running;
    expect(page.root.operationStopped.text).toBe("The operation was cancelled.");
    page.root.navigate("help");
    await settle();
    page.root.goBack();
    await settle();
    expect(page.root.operationStopped.text).toBe("The operation was cancelled.");
    page.root.navigate("diagnose");
    await settle();
    page.root.goBack();
    await settle();
    expect(page.root.operationStopped.text).toBe("");
  });
});

describe("the next folder name", () => {
  it.each([
    { label: "after a stop that kept the folder", cancel: true, reply: inFolder("操作已取消。未完成目录已保留：/media/usb/Mix", "/media/usb/Mix"), next: "Mix 2" },
    {
      label: "after a failure that kept the folder",
      cancel: false,
      reply: inFolder("写入 a.mp3 失败：Input/output error (os error 5)；未完成目录已保留（不会自动删除文件）：/media/usb/Mix", "/media/usb/Mix"),
      next: "Mix 2",
    },
    { label: "after a refusal of a folder that already exists", cancel: false, reply: inFolder("目标已存在，不会覆盖：/media/usb/Mix。请换一个新文件夹名称。", "/media/usb/Mix"), next: "Mix 2" },
    {
      label: "after a refusal whose text shortens the folder it names",
      cancel: false,
      reply: inFolder("目标已存在，不会覆盖：/media/…/Mix。请换一个新文件夹名称。", "/media/usb/Mix"),
      next: "Mix 2",
    },
    { label: "not after a stop before the folder was made", cancel: true, reply: "操作已取消。", next: "Mix" },
    { label: "not from a text alone that names the folder", cancel: false, reply: "目标已存在，不会覆盖：/media/usb/Mix。请换一个新文件夹名称。", next: "Mix" },
    { label: "not from a reply whose folder is empty", cancel: false, reply: inFolder("目标已存在，不会覆盖：/media/usb/Mix。请换一个新文件夹名称。", ""), next: "Mix" },
    {
      label: "not after a refusal that made no folder",
      cancel: false,
      reply: "目标可用空间不足：需要至少 11245184 字节（含保留空间），当前 100 字节。",
      next: "Mix",
    },
  ])("is offered $label", async ({ cancel, reply, next }) => {
    const { host, page, state } = await copyPage();
    state.subfolderName = "Mix";
    host.answers.set("prepare_usb", "hold");
    const running = page.writes.runWrite("prepare");
    await settle();
    if (cancel) await page.operation.requestCancel();
    host.release("prepare_usb", reply, true);
    await running;
    expect(state.subfolderName).toBe(next);
  });

  it("is offered for the test folder after the clips were written into it, and not at the drive's root", async () => {
    const { host, page, state } = await copyPage();
    page.root.navigate("diagnose");
    state.placement = "folder";
    host.answers.set("create_diagnostic", result({ outputPath: "/media/usb/USB-Velmarine-Test", filesCopied: 4 }));
    await page.writes.runWrite("diagnose");
    expect(state.testResult?.outputPath).toBe("/media/usb/USB-Velmarine-Test");
    expect(state.testFolderName).toBe("USB-Velmarine-Test 2");
    expect(page.writes.testDestination.value).toBe("/media/usb/USB-Velmarine-Test 2");
    state.placement = "root";
    host.answers.set("create_diagnostic_at_root", result({ outputPath: "/media/usb", filesCopied: 4 }));
    await page.writes.runWrite("diagnose");
    expect(state.testResult?.outputPath).toBe("/media/usb");
    expect(state.testFolderName).toBe("USB-Velmarine-Test 2");
  });
});

describe("the drive list", () => {
  it("a refresh that finds the identified volume elsewhere says where and drops the target", async () => {
    const { host, page, state } = await copyPage();
    page.root.navigate("diagnose");
    host.answers.set("list_drives", [{ ...usb, mountPoint: "/media/usb1" }]);
    await page.devices.refreshDrives();
    expect(state.identifiedDevice).toBeNull();
    expect(state.targetPath).toBe("");
    await settle();
    expect(page.root.deviceMessage.text).toBe(
      "The same device is now at /media/usb1. Select its destination again to continue. Its saved history is retained.",
    );
  });

  it("a refresh that drops the target says why, and the music folder's disk is not identified in its place", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("list_drives", [{ ...usb, mountPoint: "/media/usb1" }]);
    host.answers.set("identify_device", { ...usb, name: "MUSIC", mountPoint: "/music", volumeId: "{BBBB}" });
    await page.devices.refreshDrives();
    await settle();
    expect(state.targetPath).toBe("");
    expect(host.callsOf("identify_device")).toEqual([]);
    expect(state.identifiedDevice).toBeNull();
    expect(page.root.deviceMessage.text).toBe(
      "The same device is now at /media/usb1. Select its destination again to continue. Its saved history is retained.",
    );
    // A later identification speaks again.
    state.targetPath = "/media/usb1";
    await settle();
    expect(page.root.deviceMessage.text).toBe("Recognized MUSIC.");
  });

  it("a refresh that answers while a write runs changes only the list", async () => {
    const { host, page, state } = await copyPage();
    host.answers.set("list_drives", "hold");
    host.answers.set("prepare_usb", "hold");
    const refreshing = page.devices.refreshDrives();
    const copying = page.writes.runWrite("prepare");
    await settle();
    host.release("list_drives", []);
    await refreshing;
    expect(state.drives).toEqual([]);
    expect(state.targetPath).toBe("/media/usb");
    expect(deviceKey(state.identifiedDevice!)).toBe(deviceKey(usb));
    host.answers.set("list_drives", [usb]);
    host.release("prepare_usb", result());
    await copying;
    expect(state.copyResult).not.toBeNull();
  });

  it("a failed listing keeps the old list and says how to go on", async () => {
    const { host, page, state } = await copyPage();
    await page.devices.refreshDrives();
    host.answers.set("list_drives", () => Promise.reject("读取磁盘失败：boom"));
    await page.devices.refreshDrives();
    expect(state.drives).toEqual([usb]);
    expect(page.root.notice.text).toBe("Could not list drives. Use “Choose folder” to select a destination: Could not read the drives: boom");
  });
});

describe("identification", () => {
  it("applies only the newest reply", async () => {
    const { host, page, state } = await copyPage();
    const replies = new Map<unknown, (drive: Drive) => void>();
    host.answers.set("identify_device", (args: { path: string }) => new Promise((resolve) => replies.set(args.path, resolve)));
    state.targetPath = "/media/a";
    await settle();
    state.targetPath = "/media/b";
    await settle();
    replies.get("/media/b")?.({ ...usb, name: "B", mountPoint: "/media/b" });
    await settle();
    replies.get("/media/a")?.({ ...usb, name: "A", mountPoint: "/media/a" });
    await settle();
    expect(state.identifiedDevice?.name).toBe("B");
    expect(state.identifying).toBe(false);
    expect(page.root.deviceMessage.text).toBe("Recognized B.");
  });

  it.each([
    {
      label: "no volume ID, copying",
      mode: "copy",
      reply: { ...usb, volumeId: null },
      text: "STICK has no volume ID, so it cannot be remembered. You can still copy music.",
      missing: "volumeId",
    },
    // Organizing, nothing is said here of whether filenames can be saved: the maintain panel says that.
    {
      label: "no volume ID, organizing",
      mode: "maintain",
      reply: { ...usb, volumeId: " " },
      text: "STICK has no volume ID, so it cannot be remembered, and no saved player rule is applied.",
      missing: "volumeId",
    },
    {
      label: "no serial, organizing",
      mode: "maintain",
      reply: { ...usb, volumeSerial: null },
      text: "STICK has no volume serial number, so it cannot be remembered, and no saved player rule is applied.",
      missing: "serial",
    },
    {
      label: "no drive, organizing",
      mode: "maintain",
      reply: null,
      text: "The device’s identity could not be read, so no saved player rule is applied.",
      missing: undefined,
    },
    {
      label: "no volume ID and no label",
      mode: "copy",
      reply: { ...usb, name: " ", volumeId: null },
      text: "/media/usb has no volume ID, so it cannot be remembered. You can still copy music.",
      missing: "volumeId",
    },
    {
      label: "no serial",
      mode: "copy",
      reply: { ...usb, volumeSerial: null },
      text: "STICK has no volume serial number, so it cannot be remembered. You can still copy music.",
      missing: "serial",
    },
    {
      label: "no drive",
      mode: "copy",
      reply: null,
      text: "This device cannot be remembered right now. You can still copy music.",
      missing: undefined,
    },
  ] as const)("a volume without a key cannot be remembered: $label", async ({ mode, reply, text, missing }) => {
    const { host, page, state } = await copyPage();
    host.answers.set("identify_device", reply);
    state.mode = mode;
    if (mode === "copy") state.targetPath = "/media/x";
    else await page.devices.identifyPath(state.sourceFolder);
    await settle();
    expect(page.root.deviceMessage.text).toBe(text);
    // What the test view and the saved devices say it lacks.
    expect(page.history.unrememberable.value?.missing).toBe(missing);
  });

  it.each([
    { mode: "copy", text: "Could not identify the device: read error. You can still arrange music; saved rules will not be applied automatically." },
    // Organizing, the maintain panel alone says whether filenames can be saved.
    { mode: "maintain", text: "Could not identify the device: read error. No saved player rule is applied." },
  ] as const)("an identification that fails says so, in mode $mode", async ({ mode, text }) => {
    const { host, page, state } = await copyPage();
    host.answers.set("identify_device", () => Promise.reject("read error"));
    state.mode = mode;
    if (mode === "copy") state.targetPath = "/media/x";
    else await page.devices.identifyPath(state.sourceFolder);
    await settle();
    expect(page.root.deviceMessage.text).toBe(text);
    expect(state.identifiedDevice).toBeNull();
  });

  it("an emptied device path clears the message about the device", async () => {
    const { page, state } = await copyPage();
    expect(page.root.deviceMessage.text).toBe("Recognized STICK.");
    state.sourceFolder = "";
    state.targetPath = "";
    await settle();
    expect(page.root.deviceMessage.text).toBe("");
    expect(state.identifiedDevice).toBeNull();
  });
});

describe("the test clips", () => {
  it("go to the drive root or into a new folder, each clearing the other's result", async () => {
    const { host, page, state } = await copyPage();
    page.root.navigate("diagnose");
    host.answers.set("create_diagnostic_at_root", result({ outputPath: "/media/usb" }));
    host.answers.set("create_diagnostic", result({ outputPath: "/media/usb/Tones" }));
    await page.writes.runWrite("diagnose");
    expect(host.callsOf("create_diagnostic_at_root")[0]?.args).toEqual({ targetPath: "/media/usb" });
    expect(state.testResult?.outputPath).toBe("/media/usb");
    state.placement = "folder";
    expect(state.testResult).toBeNull();
    state.testFolderName = "CON";
    expect(page.writes.canTest.value).toBe(false);
    state.testFolderName = "Tones";
    expect(page.writes.testDestination.value).toBe("/media/usb/Tones");
    await page.writes.runWrite("diagnose");
    expect(host.callsOf("create_diagnostic")[0]?.args).toEqual({ targetPath: "/media/usb", folderName: "Tones" });
    expect(state.testResult?.outputPath).toBe("/media/usb/Tones");
  });
});
