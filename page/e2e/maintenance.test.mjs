// The in-place reorder in Chromium with the recording fake of the host:
// preview and its dialog, apply by token with progress, the rescan and the
// status before the overlay goes, the result, undo with its dialog and the
// restore; then the variants (a stale plan, a result not verified, a run
// that needs recovery, cancel during a preview, the demo preview).

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, shotsDir, startServer } from "./harness.mjs";
import { desktopAnswers, libraryScan, musicAnswers, musicRoot, statusNone, track } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const calls = (page) => page.evaluate(() => window.__calls);
const callsOf = async (page, command) => (await calls(page)).filter((call) => call.command === command);
const rowNames = (page) => page.locator(".track-row .track-name").allTextContents();
const waitForCall = (page, command, count = 1) =>
  page.waitForFunction(([name, wanted]) => window.__calls.filter((call) => call.command === name).length >= wanted, [command, count]);
const setAnswer = (page, command, answer) =>
  page.evaluate(([name, value]) => {
    window.__answers[name] = value;
  }, [command, answer]);
const release = (page, command, answer) => page.evaluate(([name, value]) => window.__release(name, value), [command, answer]);

const recordPath = `${musicRoot}/.usb-velmarine-maintenance/run-1.json`;
const statusComplete = { state: "complete", canRestore: true, recordPath };

// The scan lists these by relative path; the page shows them by file name.
const listed = ["a-morning.mp3", "b-river.mp3", "c-harbour.mp3", "d-evening.flac", "e-night.mp3"];
const byPath = { "a-morning.mp3": "a-morning.mp3", "b-river.mp3": "Album/b-river.mp3", "c-harbour.mp3": "Album/c-harbour.mp3", "d-evening.flac": "d-evening.flac", "e-night.mp3": "e-night.mp3" };
const numbered = (name, index) => `${String(index + 1).padStart(6, "0")}_JVX_${name}`;

/** The plan native code answers for `order` (file names in list order). */
function planFor(order, token = "4242-1") {
  const entries = order.map((name, index) => {
    const relative = byPath[name];
    const folder = relative.includes("/") ? relative.slice(0, relative.lastIndexOf("/") + 1) : "";
    return { fromPath: `${musicRoot}/${relative}`, toPath: `${musicRoot}/${folder}${numbered(name, index)}` };
  });
  return { token, sourceRoot: musicRoot, changedFiles: entries.filter((e) => e.fromPath !== e.toPath).length, entries };
}

/** The scan after the renames of `plan`. */
function scanAfter(plan) {
  return {
    rootPath: musicRoot,
    tracks: plan.entries.map((entry) => track(musicRoot, entry.toPath.slice(musicRoot.length + 1))).sort((a, b) => a.relativePath.localeCompare(b.relativePath)),
    skippedMetadata: 0,
    warnings: [],
  };
}

const progress = (fields) => ({ phase: "renaming", completedFiles: 0, totalFiles: 5, copiedBytes: 0, totalBytes: 0, currentFile: "", ...fields });

/** A desktop page with the music folder chosen, scanned and its device identified, in mode "maintain". */
async function maintainPage(answers = {}) {
  const opened = await openPage({ answers: musicAnswers(answers) });
  const { page } = opened;
  await page.goto(`${server.origin}/`);
  await page.locator("#app").waitFor({ state: "visible" });
  await page.locator(".empty-state .button.primary").click();
  await page.locator(".track-row").first().waitFor();
  await page.waitForFunction(() => document.querySelector(".device-message")?.textContent === "Recognized MUSIC.");
  return opened;
}

/** Moves e-night.mp3 to the top by typing its position. */
async function arrange(page) {
  const field = page.getByLabel("New position for e-night.mp3");
  await field.fill("1");
  await field.press("Enter");
  assert.deepEqual(await rowNames(page), ["e-night.mp3", ...listed.slice(0, 4)]);
}

/** Sends the preview and answers it with `plan`; resolves once the dialog shows. */
async function openPreview(page, plan) {
  await setAnswer(page, "preview_maintenance", { value: plan });
  await page.locator(".maintenance-save").click();
  await page.locator(".maintenance-dialog").waitFor();
}

describe("the in-place reorder in Chromium", () => {
  it("preview, apply with progress, rescan and status, result, then undo and restore", async () => {
    const { page, errors, close } = await maintainPage({ preview_maintenance: { hold: true } });
    try {
      const panel = page.locator(".maintenance-panel");
      assert.equal(await panel.locator(".maintenance-hint").textContent(), "Add numbered filenames in this folder; music stays in place.");
      assert.equal(await panel.locator(".maintenance-restore").count(), 0);
      assert.equal(await panel.locator(".maintenance-rule").textContent(), "This USB/player combination is untested. Numbering helps players that sort by filename.");
      await arrange(page);

      // A search shows one row; the preview still sends every track in list order.
      await page.getByRole("searchbox", { name: "Search songs" }).fill("river");
      assert.deepEqual(await rowNames(page), ["b-river.mp3"]);
      const before = (await calls(page)).length;
      await page.getByRole("button", { name: "Save filename order" }).click();
      await waitForCall(page, "preview_maintenance");
      const sent = (await calls(page)).slice(before);
      assert.deepEqual(sent.slice(0, 2), [
        { command: "identify_device", args: { path: musicRoot } },
        { command: "plugin:event|listen", args: { event: "prepare-progress" } },
      ]);
      const previewId = sent[2].args.requestId;
      assert.match(previewId, uuid);
      const order = ["e-night.mp3", ...listed.slice(0, 4)];
      assert.deepEqual(sent[2], {
        command: "preview_maintenance",
        args: { requestId: previewId, request: { sourceRoot: musicRoot, trackPaths: order.map((name) => `${musicRoot}/${byPath[name]}`) } },
      });
      assert.equal(await page.locator("#operation-title").textContent(), "Checking filename changes…");
      assert.equal(await page.locator(".operation-count").textContent(), "0 / 5 files");
      assert.equal(await page.getByRole("progressbar").getAttribute("aria-label"), "Filename operation progress");

      // The dialog: location, effect, rule warning, count and the table in plan order.
      const plan = planFor(order);
      await release(page, "preview_maintenance", { value: plan });
      const dialog = page.locator(".maintenance-dialog");
      await dialog.waitFor();
      assert.equal(await page.locator(".operation-overlay").count(), 0);
      assert.equal(await dialog.getAttribute("aria-labelledby"), "maintenance-title");
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("maintenance-dialog")), true);
      assert.equal(await dialog.locator("#maintenance-title").textContent(), "Review filename changes");
      assert.equal(await dialog.locator(".maintenance-location").textContent(), `Location: ${musicRoot}`);
      assert.match(await dialog.locator(".maintenance-effect").textContent(), /^Only filenames receive numbers\./);
      assert.equal(await dialog.locator(".maintenance-rule-warning").textContent(), "This USB/player combination is untested. Numbering helps players that sort by filename.");
      assert.equal(await dialog.locator(".maintenance-count").textContent(), "5 filenames will change.");
      assert.deepEqual(await dialog.locator("thead th").allTextContents(), ["Current name", "New name"]);
      const rows = await dialog.locator("tbody tr.preview-row").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((cell) => cell.textContent)));
      // Named below the location line.
      const below = (path) => path.slice(musicRoot.length + 1);
      assert.deepEqual(rows, plan.entries.map((entry) => [below(entry.fromPath), below(entry.toPath)]));
      assert.equal(await dialog.locator(".maintenance-demo").count(), 0);
      await page.screenshot({ path: join(shotsDir, "maintenance-dialog.png") });

      // Tab stays inside the dialog; a click inside keeps it open.
      await page.keyboard.press("Shift+Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Back");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close preview");
      await dialog.locator(".maintenance-effect").click();
      assert.equal(await dialog.count(), 1);

      // Confirm: apply with the plan's token and a new request id.
      await setAnswer(page, "apply_maintenance", { hold: true });
      const beforeApply = (await calls(page)).length;
      await dialog.getByRole("button", { name: "Save these filename changes" }).click();
      await waitForCall(page, "apply_maintenance");
      const applied = (await calls(page)).slice(beforeApply);
      assert.deepEqual(applied.map((call) => call.command), ["identify_device", "apply_maintenance"]);
      const applyId = applied[1].args.requestId;
      assert.match(applyId, uuid);
      assert.notEqual(applyId, previewId);
      assert.deepEqual(applied[1].args, { token: "4242-1", requestId: applyId });
      assert.equal(await page.locator(".maintenance-dialog").count(), 0);
      assert.equal(await page.locator("#operation-title").textContent(), "Saving filename order…");

      await page.evaluate((payload) => window.__emit("prepare-progress", payload), progress({ completedFiles: 2, currentFile: plan.entries[1].toPath }));
      await page.waitForFunction(() => document.querySelector(".operation-count")?.textContent === "2 / 5 files");
      assert.equal(await page.locator(".operation-file").textContent(), plan.entries[1].toPath);
      assert.equal(await page.locator(".operation-percent").textContent(), "40%");
      await page.evaluate((payload) => window.__emit("prepare-progress", payload), progress({ phase: "verifying", completedFiles: 4 }));
      await page.waitForFunction(() => document.querySelector("#operation-title")?.textContent === "Verifying files…");

      // The result comes; the drives, the rescan and the status are read while the overlay stays.
      await setAnswer(page, "scan_library", { hold: true });
      await setAnswer(page, "get_maintenance_status", { hold: true });
      const beforeRescan = (await calls(page)).length;
      await release(page, "apply_maintenance", { value: { sourceRoot: musicRoot, filesRenamed: 5, verified: true, recordPath } });
      await waitForCall(page, "get_maintenance_status", 2);
      assert.deepEqual((await calls(page)).slice(beforeRescan), [
        { command: "list_drives", args: "(none)" },
        { command: "scan_library", args: { path: musicRoot } },
        { command: "get_maintenance_status", args: { sourceRoot: musicRoot } },
      ]);
      assert.equal(await page.locator(".operation-overlay").count(), 1);
      await release(page, "scan_library", { value: scanAfter(plan) });
      assert.equal(await page.locator(".operation-overlay").count(), 1);
      await release(page, "get_maintenance_status", { value: statusComplete });
      await page.locator(".maintenance-result").waitFor();
      assert.equal(await page.locator(".operation-overlay").count(), 0);
      assert.deepEqual(await rowNames(page), order.map(numbered));
      assert.equal(await page.locator(".maintenance-result .result-title").textContent(), "5 filenames changed; file contents verified.");
      const record = page.locator(".maintenance-result details");
      assert.equal(await record.getAttribute("open"), null);
      await record.locator("summary").click();
      assert.equal(await record.locator(".result-path").textContent(), recordPath);
      await page.screenshot({ path: join(shotsDir, "maintenance-result.png"), fullPage: true });

      // Undo: its own dialog, then restore_maintenance with the folder and a new id.
      const undo = page.locator(".maintenance-restore");
      assert.equal(await undo.textContent(), "Undo last save");
      await undo.click();
      await dialog.waitFor();
      assert.equal(await dialog.locator("#maintenance-title").textContent(), "Restore previous filenames?");
      assert.match(await dialog.locator(".maintenance-effect").textContent(), /^This restores filenames from the latest recovery record/);
      assert.equal(await dialog.locator("table").count(), 0);
      await page.screenshot({ path: join(shotsDir, "maintenance-restore-dialog.png") });
      await setAnswer(page, "restore_maintenance", { hold: true });
      await setAnswer(page, "scan_library", { value: libraryScan() });
      await setAnswer(page, "get_maintenance_status", { value: { state: "restored", canRestore: false, recordPath } });
      await dialog.getByRole("button", { name: "Restore filenames" }).click();
      await waitForCall(page, "restore_maintenance");
      const [restore] = await callsOf(page, "restore_maintenance");
      assert.match(restore.args.requestId, uuid);
      assert.notEqual(restore.args.requestId, applyId);
      assert.deepEqual(restore.args, { sourceRoot: musicRoot, requestId: restore.args.requestId });
      assert.equal(await page.locator("#operation-title").textContent(), "Restoring filenames…");
      await release(page, "restore_maintenance", { value: { sourceRoot: musicRoot, filesRenamed: 5, verified: true, recordPath } });
      await page.waitForFunction(() => document.querySelector(".maintenance-result .result-title")?.textContent?.includes("restored"));
      assert.equal(await page.locator(".maintenance-result .result-title").textContent(), "5 filenames restored; file contents verified.");
      assert.deepEqual(await rowNames(page), listed);
      assert.equal(await page.locator(".maintenance-restore").count(), 0);
      assert.equal(await page.locator(".maintenance-save").isDisabled(), false);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  // A refusal before anything was renamed leaves the recovery record as it
  // was, and the person's order is laid back over the new list; after a run
  // the folder has a new record, and the list shows the names now on disk.
  const arranged = ["e-night.mp3", ...listed.slice(0, 4)];
  for (const variant of [
    {
      label: "a stale plan",
      answer: { error: "maintenance:stale_plan" },
      text: "This preview is no longer valid. Review the filename changes again before saving.",
      status: statusNone,
      rows: arranged,
    },
    {
      label: "a result not verified",
      answer: { value: { sourceRoot: musicRoot, filesRenamed: 5, verified: false, recordPath } },
      text: "File verification did not finish. Check the recovery status before continuing.",
      status: statusComplete,
      rows: listed,
    },
    {
      label: "an invalid result",
      answer: { value: { sourceRoot: musicRoot, filesRenamed: -1, verified: true, recordPath } },
      text: "The app returned an invalid filename-change result. Nothing is reported as complete.",
      status: statusComplete,
      rows: listed,
    },
  ]) {
    it(`an apply that fails with ${variant.label} shows why, and the folder is still rescanned and its status read`, async () => {
      const { page, close } = await maintainPage();
      try {
        await arrange(page);
        await openPreview(page, planFor(["e-night.mp3", ...listed.slice(0, 4)]));
        await setAnswer(page, "apply_maintenance", variant.answer);
        await setAnswer(page, "get_maintenance_status", { value: variant.status });
        const before = (await calls(page)).length;
        await page.locator(".maintenance-confirm").click();
        await page.locator(".message-error").waitFor();
        await waitForCall(page, "list_drives", 2);
        assert.deepEqual((await calls(page)).slice(before).map((call) => call.command), [
          "identify_device",
          "apply_maintenance",
          "list_drives",
          "scan_library",
          "get_maintenance_status",
        ]);
        assert.equal(await page.locator(".message-error .message-detail").textContent(), variant.text);
        assert.equal(await page.locator(".maintenance-result").count(), 0);
        assert.deepEqual(await rowNames(page), variant.rows);
      } finally {
        await close();
      }
    });
  }

  it("a run that needs recovery: no save, the incomplete note, and recovery through the restore dialog", async () => {
    const incomplete = { state: "incomplete", canRestore: true, recordPath };
    const { page, close } = await maintainPage({ get_maintenance_status: { value: incomplete } });
    try {
      await page.locator(".maintenance-incomplete").waitFor();
      assert.equal(await page.locator(".maintenance-incomplete").textContent(), "The previous change is incomplete. Recover it before saving another order.");
      assert.equal(await page.locator(".maintenance-save").isDisabled(), true);
      const recover = page.locator(".maintenance-restore");
      assert.equal(await recover.textContent(), "Recover interrupted change");
      await recover.click();
      const dialog = page.locator(".maintenance-dialog");
      await dialog.waitFor();
      assert.equal(await dialog.locator("#maintenance-title").textContent(), "Restore previous filenames?");

      // Escape closes it and the focus goes back to the button that opened it.
      await page.keyboard.press("Escape");
      assert.equal(await dialog.count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("maintenance-restore")), true);

      await recover.click();
      await dialog.waitFor();
      await setAnswer(page, "restore_maintenance", { value: { sourceRoot: musicRoot, filesRenamed: 2, verified: true, recordPath } });
      await setAnswer(page, "get_maintenance_status", { value: { state: "restored", canRestore: false, recordPath } });
      await dialog.getByRole("button", { name: "Restore filenames" }).click();
      await page.locator(".maintenance-result").waitFor();
      assert.equal(await page.locator(".maintenance-result .result-title").textContent(), "2 filenames restored; file contents verified.");
      assert.equal(await page.locator(".maintenance-incomplete").count(), 0);
      assert.equal(await page.locator(".maintenance-save").isDisabled(), false);
    } finally {
      await close();
    }
  });

  it("a status that cannot be read offers to check again and no save", async () => {
    const { page, close } = await maintainPage({ get_maintenance_status: { sequence: [{ error: "maintenance:record_invalid" }, { value: statusNone }] } });
    try {
      const failed = page.locator(".maintenance-status-error");
      await failed.waitFor();
      assert.match(await failed.textContent(), /^Could not check the recovery record: /);
      assert.equal(await page.locator(".maintenance-save").isDisabled(), true);
      await failed.getByRole("button", { name: "Check again" }).click();
      await page.waitForFunction(() => document.querySelector(".maintenance-status-error") === null);
      assert.equal(await page.locator(".maintenance-save").isDisabled(), false);
    } finally {
      await close();
    }
  });

  it("cancel during a preview sends cancel_operation with its request id, and the status is read again", async () => {
    const { page, close } = await maintainPage({ preview_maintenance: { hold: true } });
    try {
      await page.locator(".maintenance-save").click();
      await waitForCall(page, "preview_maintenance");
      const [preview] = await callsOf(page, "preview_maintenance");
      await page.locator(".operation-cancel").click();
      await waitForCall(page, "cancel_operation");
      assert.deepEqual(await callsOf(page, "cancel_operation"), [{ command: "cancel_operation", args: { requestId: preview.args.requestId } }]);
      const statusCalls = (await callsOf(page, "get_maintenance_status")).length;
      await release(page, "preview_maintenance", { error: "maintenance:cancelled" });
      // Stopped as asked, not failed.
      await page.locator(".operation-stopped").waitFor();
      assert.equal(await page.locator(".operation-stopped .message-detail").textContent(), "The operation was stopped. Check the recovery status before saving again.");
      assert.equal(await page.locator(".message-error").count(), 0);
      assert.equal((await callsOf(page, "get_maintenance_status")).length, statusCalls + 1);
      assert.equal(await page.locator(".maintenance-dialog").count(), 0);
    } finally {
      await close();
    }
  });

  it("a plan that changes nothing: all its entries, no confirm, and a click on the layer closes it", async () => {
    const { page, close } = await maintainPage();
    try {
      const paths = listed.map((name) => `${musicRoot}/${byPath[name]}`);
      await openPreview(page, { token: "4242-2", sourceRoot: musicRoot, changedFiles: 0, entries: paths.map((path) => ({ fromPath: path, toPath: path })) });
      assert.equal(await page.locator(".maintenance-count").textContent(), "The filenames already match this order.");
      assert.equal(await page.locator(".maintenance-dialog tbody tr.preview-row").count(), 5);
      assert.equal(await page.locator(".maintenance-confirm").isDisabled(), true);
      await page.locator(".modal-overlay").click({ position: { x: 5, y: 5 } });
      assert.equal(await page.locator(".maintenance-dialog").count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("maintenance-save")), true);
      assert.equal((await callsOf(page, "apply_maintenance")).length, 0);
    } finally {
      await close();
    }
  });

  it("the demo preview shows the made-up plan, sends nothing, and can only be closed", async () => {
    const { page, close } = await openPage({ answers: desktopAnswers() });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator("#app").waitFor({ state: "visible" });
      await page.getByRole("button", { name: "Try the demo" }).click();
      await page.locator(".track-row").first().waitFor();
      const before = (await calls(page)).length;
      await page.getByRole("button", { name: "Preview filename changes" }).click();
      const dialog = page.locator(".maintenance-dialog");
      await dialog.waitFor();
      assert.equal(await dialog.locator(".maintenance-demo").textContent(), "Example preview only — no files will be changed.");
      assert.equal(await dialog.locator(".maintenance-rule-warning").count(), 0);
      assert.equal(await dialog.locator(".maintenance-confirm").count(), 0);
      assert.equal(await dialog.locator("tbody tr.preview-row").count(), 8);
      assert.equal(await dialog.locator("tbody tr.preview-row td").nth(1).textContent(), "000001_JVX_01 - Morning Light.mp3");
      await dialog.getByRole("button", { name: "Back" }).click();
      assert.equal(await dialog.count(), 0);
      assert.deepEqual((await calls(page)).slice(before), []);
    } finally {
      await close();
    }
  });
});
