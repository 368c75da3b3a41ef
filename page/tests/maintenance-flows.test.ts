// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import type { PlayerProfile } from "../src/history";
import type { LibraryScan, MaintenancePreview, MaintenanceStatus } from "../src/rules/records";
import { switchLocale } from "../src/app/texts";
import { FakeHost, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

const scan: LibraryScan = {
  rootPath: "/music",
  tracks: [libraryTrack("a"), libraryTrack("b"), libraryTrack("c")],
  skippedMetadata: 0,
  warnings: [],
};
const none: MaintenanceStatus = { state: "none", canRestore: false, recordPath: null };

function plan(fields: Partial<MaintenancePreview> = {}): MaintenancePreview {
  return {
    token: "77-1",
    sourceRoot: "/music",
    changedFiles: 1,
    entries: [
      { fromPath: "/music/a.mp3", toPath: "/music/000001_JVX_a.mp3" },
      { fromPath: "/music/b.mp3", toPath: "/music/b.mp3" },
    ],
    ...fields,
  };
}

function profile(rule: PlayerProfile["rule"]): PlayerProfile {
  const sequence = { filename: "1234", creation: "3142", title: "2413", track: "4321" }[rule];
  return { id: "p", name: "Car", rule, sequence, savedAt: "2026-01-01T00:00:00.000Z" };
}

/** A page in mode "maintain" with /music scanned and its status loaded; no device is identified. */
async function maintainPage(status: MaintenanceStatus = none) {
  const host = new FakeHost();
  host.answers.set("list_drives", []);
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", status);
  host.answers.set("identify_device", null);
  host.answers.set("pickFolder", "/music");
  const page = pageOn(host);
  stop = page.stop;
  await page.library.chooseSourceFolder();
  await settle();
  host.calls.length = 0;
  return { host, page, state: page.root.state };
}

describe("can preview and the rule warning", () => {
  it.each([
    { label: "a loaded status of state none", status: none, can: true },
    { label: "a completed run", status: { state: "complete", canRestore: true, recordPath: "/r" } as MaintenanceStatus, can: true },
    { label: "an incomplete run", status: { state: "incomplete", canRestore: true, recordPath: "/r" } as MaintenanceStatus, can: false },
    { label: "a status without canRename (read as renaming)", status: { ...none }, can: true },
    { label: "a drive that renames", status: { ...none, canRename: true }, can: true },
    { label: "a drive whose driver cannot rename safely", status: { ...none, canRename: false }, can: false, refused: true },
  ])("$label: $can", async ({ status, can, refused = false }) => {
    const { page } = await maintainPage(status);
    expect(page.maintenance.canPreview.value).toBe(can);
    // Only a drive that cannot change filenames at all makes the panel's statement stand alone.
    expect(page.maintenance.changesRefused.value).toBe(refused);
  });

  // Told ahead by the status: neither Save nor the undo of an earlier run is
  // tried where the first rename would be refused.
  it("a drive that cannot rename safely opens no restore dialog and sends nothing", async () => {
    const { host, page, state } = await maintainPage({ state: "complete", canRestore: true, recordPath: "/r", canRename: false });
    expect(page.maintenance.renameRefused.value).toBe(true);
    page.maintenance.openRestoreDialog();
    await page.maintenance.previewMaintenance();
    expect(state.dialogKind).toBeNull();
    expect(host.calls).toEqual([]);
  });

  it("is off while the status loads, after a failed status, and without tracks", async () => {
    const { page, state } = await maintainPage();
    state.statusError = "x";
    expect(page.maintenance.canPreview.value).toBe(false);
    state.statusError = "";
    state.statusLoading = true;
    expect(page.maintenance.canPreview.value).toBe(false);
    state.statusLoading = false;
    state.tracks = [];
    expect(page.maintenance.canPreview.value).toBe(false);
  });

  // A volume whose identity cannot be read has no record to check yet: the
  // status says what cannot be read, as the drive keeps it, and that no
  // order can be saved there (nothing was tried, so it does not say that
  // nothing was changed), without the lead-in of a failed check; any other
  // failure keeps it.
  it.each([
    {
      label: "a UUID",
      error: "maintenance:volumeUnidentified: uuid",
      text: "This drive’s volume ID cannot be read, so a change made here could not be reliably undone later. A filename order cannot be saved here; copying to a new folder still works.",
    },
    {
      label: "a serial number",
      error: "maintenance:volumeUnidentified: serial",
      text: "This drive’s serial number cannot be read, so a change made here could not be reliably undone later. A filename order cannot be saved here; copying to a new folder still works.",
    },
    {
      label: "a record",
      error: "maintenance:invalidRecord",
      text: "Could not check the recovery record: The recovery record is unreadable or inconsistent. Keep the files and record in place; recovery cannot safely continue.",
    },
  ])("a status that cannot be read for $label says so", async ({ error, text }) => {
    const { host, page, state } = await maintainPage();
    host.answers.set("get_maintenance_status", () => Promise.reject(error));
    await page.loadMaintenanceStatus();
    expect(typeof state.statusError === "function" ? state.statusError() : state.statusError).toBe(text);
    expect(page.maintenance.canPreview.value).toBe(false);
    // A volume that cannot be identified allows no change here; a record that cannot be read may be retried.
    expect(page.maintenance.changesRefused.value).toBe(error.startsWith("maintenance:volumeUnidentified"));
    host.answers.set("get_maintenance_status", none);
    await page.loadMaintenanceStatus();
    expect(page.maintenance.changesRefused.value).toBe(false);
  });

  it.each([
    { label: "no player", rule: null, text: "This USB/player combination is untested. Numbering helps players that sort by filename." },
    { label: "a file-name player", rule: "filename" as const, text: "" },
    { label: "a track-number player", rule: "track" as const, text: "The selected player uses Track number. Numbered filenames may not change its playback order." },
  ])("with $label", async ({ rule, text }) => {
    const { page, state } = await maintainPage();
    state.activeProfile = rule === null ? null : profile(rule);
    expect(page.maintenance.ruleWarning.value).toBe(text);
  });
});

describe("preview", () => {
  it("a Cancel pressed after the reply came drops the plan: no dialog opens", async () => {
    const { host, page, state } = await maintainPage();
    host.answers.set("preview_maintenance", "hold");
    host.answers.set("cancel_operation", "hold");
    const running = page.maintenance.previewMaintenance();
    await settle();
    host.release("preview_maintenance", plan());
    // The reply is in; the cancel is pressed before the frame has ended.
    void page.operation.requestCancel();
    await running;
    expect(state.dialogKind).toBeNull();
    expect(state.dialogPlan).toBeNull();
    expect(state.operationKind).toBeNull();
  });

  it("a failed preview reads the status again before the overlay goes", async () => {
    const { host, page, state } = await maintainPage();
    host.answers.set("preview_maintenance", Promise.reject("maintenance:collision: /music/b.mp3"));
    host.answers.set("get_maintenance_status", "hold");
    const running = page.maintenance.previewMaintenance();
    await settle();
    expect(host.names()).toEqual(["listen", "preview_maintenance", "get_maintenance_status"]);
    expect(state.operationKind).toBe("preview");
    host.release("get_maintenance_status", { state: "incomplete", canRestore: true, recordPath: "/r" });
    await running;
    expect(state.operationKind).toBeNull();
    expect(state.maintenanceStatus?.state).toBe("incomplete");
    expect(page.root.operationError.text).toBe(
      "A filename is already in use. No existing file will be replaced. Check this folder before trying again. /music/b.mp3",
    );
  });

  it("an invalid plan opens no dialog", async () => {
    const { host, page, state } = await maintainPage();
    host.answers.set("preview_maintenance", plan({ changedFiles: 2 }));
    await page.maintenance.previewMaintenance();
    expect(state.dialogKind).toBeNull();
    expect(page.root.operationError.text).toBe("The app returned an invalid filename-change result. Nothing is reported as complete.");
  });
});

describe("confirm", () => {
  it("sends the token of the plan the dialog showed, though the dialog is cleared first", async () => {
    const { host, page, state } = await maintainPage();
    host.answers.set("preview_maintenance", plan({ token: "77-9" }));
    await page.maintenance.previewMaintenance();
    expect(state.dialogKind).toBe("preview");
    host.answers.set("apply_maintenance", { sourceRoot: "/music", filesRenamed: 1, verified: true, recordPath: "/r" });
    host.calls.length = 0;
    await page.maintenance.confirmMaintenance();
    const [apply] = host.callsOf("apply_maintenance");
    expect(apply?.args).toEqual({ token: "77-9", requestId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(state.lastMaintenanceResult?.filesRenamed).toBe(1);
    expect(state.lastWasRestore).toBe(false);
  });

  // A refusal that left the recovery record as it was renamed nothing: the
  // rescan still runs, and the person's order and selection come back over
  // the fresh list (a track gone drops out, a new one goes to the end).
  it.each([
    { label: "a drive that cannot rename safely", reply: "maintenance:renameUnsupported", after: none, kept: true },
    { label: "an unreadable volume", reply: "maintenance:volumeUnidentified: uuid", after: none, kept: true },
    { label: "a file changed since the preview", reply: "maintenance:changed", after: none, kept: true },
    {
      label: "a run that stopped part way",
      reply: "maintenance:cancelled",
      after: { state: "incomplete", canRestore: true, recordPath: "/music/.usb-velmarine-maintenance/1/record.json" },
      kept: false,
    },
  ] as const)("a refused save keeps the arrangement where nothing was renamed: $label", async ({ reply, after, kept }) => {
    const { host, page, state } = await maintainPage();
    page.library.moveById("c", "a");
    page.library.toggleTrack("b");
    page.library.applyOrderKey("manual");
    state.searchText = "a";
    host.answers.set("preview_maintenance", plan());
    await page.maintenance.previewMaintenance();
    // On disk meanwhile: b is gone, d is new.
    const rescanned = { ...scan, tracks: [libraryTrack("a"), libraryTrack("c"), libraryTrack("d")] };
    host.answers.set("scan_library", rescanned);
    host.answers.set("get_maintenance_status", after);
    host.answers.set("apply_maintenance", () => Promise.reject(reply));
    host.calls.length = 0;
    await page.maintenance.confirmMaintenance();
    // The drives are read again first, so that the rescan's result and the overlay's end come together.
    expect(host.names()).toEqual(["apply_maintenance", "list_drives", "scan_library", "get_maintenance_status"]);
    expect(page.root.operationError.text).not.toBe("");
    const order = state.tracks.map((track) => track.id);
    if (kept) {
      expect(order).toEqual(["c", "a", "d"]);
      expect([...state.selectedIds].sort()).toEqual(["a", "c", "d"]);
      expect(state.orderKey).toBe("manual");
      expect(state.searchText).toBe("a");
    } else {
      expect(order).toEqual(["a", "c", "d"]);
      expect(state.orderKey).toBe("filename");
      expect(state.searchText).toBe("");
    }
  });

  it("refuses a plan without changes, and a restore unless the status can restore", async () => {
    const { host, page, state } = await maintainPage();
    state.dialogKind = "preview";
    state.dialogPlan = plan({ changedFiles: 0, entries: [] });
    await page.maintenance.confirmMaintenance();
    state.dialogKind = "restore";
    await page.maintenance.confirmMaintenance();
    page.maintenance.openRestoreDialog();
    expect(host.calls).toEqual([]);
    expect(state.operationKind).toBeNull();
  });

  it("a new list or another mode drops the shown result and the dialog", async () => {
    const { page, state } = await maintainPage();
    state.lastMaintenanceResult = { sourceRoot: "/music", filesRenamed: 1, verified: true, recordPath: "/r" };
    state.dialogKind = "preview";
    state.dialogPlan = plan();
    state.mode = "copy";
    expect([state.lastMaintenanceResult, state.dialogKind, state.dialogPlan]).toEqual([null, null, null]);
    state.mode = "maintain";
    state.lastMaintenanceResult = { sourceRoot: "/music", filesRenamed: 1, verified: true, recordPath: "/r" };
    page.library.applyOrderKey("title");
    expect(state.lastMaintenanceResult).toBeNull();
  });
});
