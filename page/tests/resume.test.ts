// @vitest-environment node
// A page loaded again in the window of a page before it: it comes back as
// that page was (its kept session) and shows the write that page started
// as that page would have: its overlay, last progress and outcome.
import { afterEach, describe, expect, it } from "vitest";
import { closeBlockedMessage } from "../src/app/root";
import { lostOutcomeMessage } from "../src/app/operation";
import { parseSession, sessionStorageKey } from "../src/app/session";
import { switchLocale, t } from "../src/app/texts";
import type { CopyResult, LibraryScan } from "../src/rules/records";
import { FakeHost, MemoryStorage, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";
import { usb } from "./usb-drive";

let stops: (() => void)[] = [];
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  switchLocale("en");
});

const scan: LibraryScan = {
  rootPath: "/music",
  tracks: ["a", "b", "c", "d"].map((id) => libraryTrack(id, { sizeBytes: 1_000_000 })),
  skippedMetadata: 0,
  warnings: [],
};
const copied: CopyResult = { outputPath: "/media/usb/Mix", filesCopied: 3, bytesCopied: 3_000_000, verified: true, manifestPath: "/media/usb/Mix/m.json", warnings: [] };
const progress = { phase: "copying", completedFiles: 1, totalFiles: 3, copiedBytes: 1_500_000, totalBytes: 3_000_000, currentFile: "\\\\?\\E:\\b.mp3" };
const none = { state: "none", canRestore: false, recordPath: null };

function desktopHost(): FakeHost {
  const host = new FakeHost();
  host.answers.set("list_drives", [usb]);
  host.answers.set("identify_device", usb);
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", none);
  host.answers.set("pickFolder", "/music");
  return host;
}

function open(host: FakeHost, session: MemoryStorage) {
  const page = pageOn(host, new MemoryStorage(), session);
  stops.push(page.stop);
  return page;
}

/**
 * The page before: the folder chosen, the list arranged (d moved first, b
 * unselected), the copy set up to /media/usb/Mix, then its copy started;
 * gives the session it kept.
 */
async function pageBefore(asDrive = false): Promise<MemoryStorage> {
  const session = new MemoryStorage();
  const host = desktopHost();
  host.answers.set("prepare_usb", "hold");
  const page = open(host, session);
  page.mount();
  await page.library.chooseSourceFolder();
  page.library.moveById("d", "a");
  page.library.toggleTrack("b");
  const { state } = page.root;
  state.mode = "copy";
  if (asDrive) {
    await settle();
    page.devices.chooseDrive(usb.mountPoint);
  } else state.targetPath = "/media/usb";
  state.subfolderName = "Mix";
  await settle();
  void page.writes.runWrite("prepare");
  await settle();
  expect(host.names()).toContain("prepare_usb");
  return session;
}

describe("a page loaded while the copy of the page before it runs", () => {
  it("comes back with the folder and its arrangement, shows the copy's progress, then its result", async () => {
    const session = await pageBefore();
    const host = desktopHost();
    host.answers.set("get_operation_state", { kind: "prepare", requestId: null, progress });
    host.answers.set("await_operation", "hold");
    const page = open(host, session);
    const { state } = page.root;
    page.mount();
    await settle();

    expect(state.operationKind).toBe("prepare");
    expect(state.progress).toEqual({ ...progress, currentFile: "E:\\b.mp3" });
    expect(state.tracks.map((track) => track.id)).toEqual(["d", "a", "b", "c"]);
    expect([...state.selectedIds].sort()).toEqual(["a", "c", "d"]);
    expect(state.orderKey).toBe("manual");
    expect([state.mode, state.targetPath, state.subfolderName]).toEqual(["copy", "/media/usb", "Mix"]);
    // Nothing is sent again, and the folder's record waits until the copy has ended.
    expect(host.names()).not.toContain("prepare_usb");
    expect(host.names()).not.toContain("get_maintenance_status");

    host.emit("prepare-progress", { ...progress, completedFiles: 2, currentFile: "c.mp3" });
    expect(state.progress?.currentFile).toBe("c.mp3");
    host.release("await_operation", copied);
    await settle();
    expect(state.operationKind).toBeNull();
    expect(state.copyResult).toEqual(copied);
    expect(state.lastOutcome).toEqual({ kind: "prepare", end: "done" });
    // The next copy is offered the next free name, as after the page's own.
    expect(state.subfolderName).toBe("Mix 2");
    expect(host.callsOf("get_maintenance_status")).toEqual([{ command: "get_maintenance_status", args: { sourceRoot: "/music" } }]);
  });

  it("shows the outcome of a copy to a chosen drive that it could not read the drives for", async () => {
    const host = desktopHost();
    host.answers.set("list_drives", () => Promise.reject(new Error("drives unreadable")));
    host.answers.set("get_operation_state", { kind: "prepare", requestId: null, progress });
    host.answers.set("await_operation", "hold");
    const page = open(host, await pageBefore(true));
    page.mount();
    await settle();
    expect(page.root.state.operationKind).toBe("prepare");
    host.release("await_operation", copied);
    await settle();
    expect(page.root.state.operationKind).toBeNull();
    expect(page.root.state.copyResult).toEqual(copied);
    expect(page.root.state.lastOutcome).toEqual({ kind: "prepare", end: "done" });
  });

  it("says how the copy failed, and that a result it cannot know did not reach it", async () => {
    for (const [answer, failed, text] of [
      ["写入 b.mp3 失败：Input/output error (os error 5)", true, "Input/output error"],
      [null, false, t(lostOutcomeMessage)],
    ] as const) {
      const host = desktopHost();
      host.answers.set("get_operation_state", { kind: "prepare", requestId: null, progress: null });
      host.answers.set("await_operation", "hold");
      const page = open(host, await pageBefore());
      page.mount();
      await settle();
      host.release("await_operation", answer, failed);
      await settle();
      expect(page.root.state.operationKind).toBeNull();
      expect(page.root.operationError.text).toContain(text);
      expect(page.root.state.copyResult).toBeNull();
    }
  });

  it("listens for a refused close only once it shows the copy, tells it then, and not after the copy", async () => {
    const host = desktopHost();
    host.answers.set("get_operation_state", "hold");
    host.answers.set("await_operation", "hold");
    const page = open(host, await pageBefore());
    page.mount();
    await settle();
    // Until the page listens, the host tells a refusal itself.
    expect(host.callsOf("listen").map((call) => call.args?.event)).not.toContain("operation-close-blocked");
    host.release("get_operation_state", { kind: "prepare", requestId: null, progress: null });
    await settle();
    expect(page.root.state.operationKind).toBe("prepare");
    expect(host.callsOf("listen").map((call) => call.args?.event)).toContain("operation-close-blocked");
    // The host hands its refusal over as soon as the page listens.
    host.emit("operation-close-blocked", null);
    expect(page.root.notice.text).toBe(t(closeBlockedMessage));
    host.release("await_operation", copied);
    await settle();
    expect(page.root.notice.text).toBe("");
  });

  it("cancels a taken-over change of names by its request id", async () => {
    const host = desktopHost();
    host.answers.set("get_operation_state", { kind: "maintain", requestId: "9f1c-77", progress: null });
    host.answers.set("await_operation", "hold");
    host.answers.set("cancel_operation", null);
    const page = open(host, await pageBefore());
    page.mount();
    await settle();
    expect(page.root.state.operationKind).toBe("maintain");
    await page.operation.requestCancel();
    expect(host.callsOf("cancel_operation")).toEqual([{ command: "cancel_operation", args: { requestId: "9f1c-77" } }]);
    // Its end scans the folder, once, and reads its record.
    expect(host.callsOf("scan_library")).toEqual([]);
    host.release("await_operation", "maintenance:cancelled", true);
    await settle();
    expect(host.callsOf("scan_library")).toHaveLength(1);
    expect(host.callsOf("get_maintenance_status")).toHaveLength(1);
    expect(page.root.operationStopped.text).not.toBe("");
  });

  it("without a running write comes back with its folder, arrangement and record", async () => {
    const host = desktopHost();
    const page = open(host, await pageBefore());
    const { state } = page.root;
    page.mount();
    await settle();
    expect(state.operationKind).toBeNull();
    expect(state.tracks.map((track) => track.id)).toEqual(["d", "a", "b", "c"]);
    expect(state.maintenanceStatus).toEqual(none);
    expect(host.names()).toEqual(expect.arrayContaining(["get_operation_state", "scan_library", "get_maintenance_status"]));
    expect(host.names()).not.toContain("await_operation");
  });
});

describe("the kept session", () => {
  it("brings a destination chosen as a drive back as that drive, which a reading that no longer lists it drops", async () => {
    const tiny = { ...usb, name: "TINY", volumeId: null, volumeSerial: null };
    const session = new MemoryStorage();
    const before = desktopHost();
    before.answers.set("list_drives", [tiny]);
    const first = open(before, session);
    first.mount();
    await settle();
    first.devices.chooseDrive(tiny.mountPoint);
    first.root.keepSession();
    expect(parseSession(session.getItem(sessionStorageKey))?.chosenDrive).toEqual(tiny);

    const host = desktopHost();
    host.answers.set("list_drives", [tiny]);
    const page = open(host, session);
    const { state } = page.root;
    page.mount();
    await settle();
    expect([state.targetPath, state.chosenDrive]).toEqual([tiny.mountPoint, tiny]);
    host.answers.set("list_drives", []);
    await page.devices.refreshDrives();
    expect([state.targetPath, state.chosenDrive]).toEqual(["", null]);
  });

  it("keeps the folder but not an arrangement too large for storage", async () => {
    const session = new MemoryStorage();
    const full = session.setItem.bind(session);
    session.setItem = (key, value) => {
      if (value.includes('"order"')) throw new DOMException("quota", "QuotaExceededError");
      full(key, value);
    };
    const host = desktopHost();
    const page = open(host, session);
    page.mount();
    await page.library.chooseSourceFolder();
    page.library.moveById("d", "a");
    page.root.keepSession();
    const kept = parseSession(session.getItem(sessionStorageKey));
    expect(kept?.sourceFolder).toBe("/music");
    expect(kept?.arrangement).toBeNull();
  });

  it.each([
    ["not JSON", "{"],
    ["an array", "[]"],
    ["an unknown view", JSON.stringify({ view: "about" })],
  ])("reads %s as nothing kept", (_, text) => {
    expect(parseSession(text)).toBeNull();
  });
});
