// What the page says holds, in Chromium against the stateful stand-in of
// the native side (stand-in.mjs): with the music folder on the system disk
// and a stick pulled and brought back, nothing is said of the system disk;
// a drive that cannot be remembered is never said to keep a history; no
// space verdict is given on a copy that runs, and after a copy that filled
// the drive the figures are about copying again; on a drive whose driver
// cannot rename safely the Organize panel says so once, before Save; and
// the smaller texts (the restore dialog's close, the list's keys, the
// focus after a folder is chosen, a stopped copy into the drive's root).

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { callsOf, scannedStandInPage, shotsDir, startServer, waitForCall } from "./harness.mjs";
import { copyResult, fatStick, libraryScan, musicRoot, usbDrive } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

// The music folder in the home folder, on the system disk: no label, no volume ID, no serial.
const home = "/home/you/Music";
const systemDisk = { name: "", mountPoint: "/", fileSystem: "ext4", totalBytes: 60_000_000_000, availableBytes: 30_000_000_000, removable: false, volumeId: null, volumeSerial: null };
const homeScan = () => JSON.parse(JSON.stringify(libraryScan()).replaceAll(musicRoot, home));

/** The home music folder scanned, with the system disk and `drives` listed. */
const homePage = (drives, world = {}) =>
  scannedStandInPage(server, [], {
    world: { drives: [systemDisk, ...drives], scans: { [home]: homeScan() }, ...world },
    answers: { "plugin:dialog|open": { value: home } },
  });

const setDrives = (page, drives) =>
  page.evaluate((list) => {
    window.__world.drives = list;
  }, drives);
const deviceMessages = (page) => page.locator(".device-message").allTextContents();
const waitForMessage = (page, text) => page.waitForFunction((wanted) => document.querySelector(".device-message")?.textContent?.trim() === wanted, text);

/** Presses "Refresh drives" and waits for its reading and the identification that may follow. */
async function refresh(page) {
  const listed = (await callsOf(page, "list_drives")).length;
  await page.getByRole("button", { name: "Refresh drives" }).click();
  await waitForCall(page, "list_drives", listed + 1);
  await page.waitForFunction(() => document.querySelector(".destination-select")?.getAttribute("aria-disabled") !== "true");
}

describe("a stick pulled and brought back, the music folder on the system disk", () => {
  for (const { label, stick, said, gone, back, kept } of [
    {
      label: "a stick that is remembered",
      stick: usbDrive,
      said: "Recognized VELMARINE.",
      gone: "This device is not in the drive list. Reconnect it, then select the destination. Its history is retained, and saved rules are not applied automatically, even at the same mount point.",
      back: "The same device is now at /media/velmarine/USB. Select its destination again to continue. Its saved history is retained.",
      kept: true,
    },
    {
      label: "a stick without a volume ID",
      stick: fatStick,
      said: "STICKFAT has no volume ID, so it cannot be remembered. You can still copy music.",
      gone: "STICKFAT is not in the drive list. Reconnect it, then select the destination.",
      back: "STICKFAT is now at /media/you/STICKFAT. Select it as the destination again to continue.",
      kept: false,
    },
  ]) {
    it(`says nothing of the system disk, and claims a history only where one is kept (${label})`, async () => {
      const { page, errors, close } = await homePage([stick]);
      const heard = [];
      const listen = async () => heard.push(...(await deviceMessages(page)));
      try {
        // Copying with no destination chosen: no drive is spoken of. (Organizing,
        // the music folder's drive was identified: it is the one written to.)
        await waitForCall(page, "identify_device");
        const organizing = (await callsOf(page, "identify_device")).length;
        await page.locator(".organize-modes button").nth(1).click();
        await listen();
        await page.locator(".destination-select").selectOption(stick.mountPoint);
        await waitForMessage(page, said);

        await setDrives(page, [systemDisk]);
        await refresh(page);
        await waitForMessage(page, gone);
        assert.equal(await page.locator(".destination-select").inputValue(), "");
        await refresh(page);
        await listen();
        assert.deepEqual(await deviceMessages(page), [gone]);

        await setDrives(page, [systemDisk, stick]);
        await refresh(page);
        await waitForMessage(page, back);
        await refresh(page);
        await listen();
        assert.deepEqual(await deviceMessages(page), [back]);
        await page.screenshot({ path: join(shotsDir, `claims-stick-back-${stick.name}.png`), fullPage: true });

        // No destination is chosen: the saved devices name no current device.
        await page.locator(".tool-menu summary").click();
        await page.getByRole("button", { name: "Saved devices" }).click();
        await page.locator("#history-title").waitFor();
        await listen();
        assert.equal(await page.locator(".history-current").count(), 0);
        assert.equal(await page.getByText("Current:").count(), 0);
        assert.equal(await page.locator(".device-history-card", { hasText: stick.name }).count(), kept ? 1 : 0);

        // Copying, only the stick was identified, never the music folder's disk.
        const copying = (await callsOf(page, "identify_device")).slice(organizing);
        assert.deepEqual([...new Set(copying.map((call) => call.args.path))], [stick.mountPoint]);
        for (const text of heard) {
          assert.doesNotMatch(text, /(^|\s)\/(\s|$)|\(\/\)/, `a message about the system disk: ${text}`);
          if (!kept) assert.doesNotMatch(text, /history/i, `a history claimed for a drive that cannot be remembered: ${text}`);
        }
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  it("a stick without a volume ID chosen again is named in the saved devices for what it lacks", async () => {
    const { page, errors, close } = await homePage([fatStick]);
    try {
      await page.locator(".organize-modes button").nth(1).click();
      await page.locator(".destination-select").selectOption(fatStick.mountPoint);
      await waitForMessage(page, "STICKFAT has no volume ID, so it cannot be remembered. You can still copy music.");
      await page.locator(".tool-menu summary").click();
      await page.getByRole("button", { name: "Saved devices" }).click();
      await page.locator("#history-title").waitFor();
      assert.equal(await page.locator(".history-current").textContent(), `Current: STICKFAT (${fatStick.mountPoint})`);
      assert.equal(
        (await page.locator(".history-unrememberable").textContent()).trim(),
        "STICKFAT has no volume ID, so it is not recorded here. Other USB drives are remembered automatically once you choose them.",
      );
      assert.equal(await page.locator(".device-history-card").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("no space verdict on the copy that runs or beside its success", () => {
  // 45 MB free: the five tracks (41 MB, 42.4 MB with what is kept free) fit once, not twice.
  const stick = { ...fatStick, availableBytes: 45_000_000 };
  const spaceShort = (page) => page.locator(".copy-space-short");

  it("a copy that fills most of the drive ends in its result, and beside it a note about copying again", async () => {
    const { page, errors, close } = await homePage([stick]);
    try {
      await page.locator(".organize-modes button").nth(1).click();
      await page.locator(".destination-select").selectOption(stick.mountPoint);
      await page.locator(".device-message").waitFor();
      assert.equal(await spaceShort(page).count(), 0);
      await page.locator(".copy-action").click();
      await page.locator(".copy-result").waitFor();
      await page.locator(".operation-panel").waitFor({ state: "detached" });
      assert.equal(await page.locator(".copy-result .result-title").textContent(), "5 tracks copied and verified");

      const note = spaceShort(page);
      await note.waitFor();
      assert.match(await note.textContent(), /^\s*Not enough free space left to copy these songs again\. Needed: 40\.4\u00a0MB /);
      assert.equal(await note.getAttribute("role"), null);
      assert.equal(await note.evaluate((element) => element.classList.contains("field-error")), false);
      assert.equal(await page.locator(".library-view [role=alert], .copy-panel .field-error").count(), 0);
      assert.equal(await page.locator(".copy-action").isDisabled(), true);
      await page.screenshot({ path: join(shotsDir, "claims-copy-filled.png"), fullPage: true });

      // Another destination chosen: the result has gone, and the check is a refusal again.
      await setDrives(page, [systemDisk, stick, { ...stick, name: "SMALL", mountPoint: "/media/you/SMALL", availableBytes: 1_000_000 }]);
      await refresh(page);
      await page.locator(".destination-select").selectOption("/media/you/SMALL");
      await page.locator(".copy-space-short.field-error[role=alert]").waitFor();
      assert.match(await spaceShort(page).textContent(), /^\s*Not enough space\. Choose a USB drive with more free space\./);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a page loaded again while its copy fills the drive judges nothing until the copy has ended", async () => {
    const { page, errors, close } = await homePage([stick], { stopAt: 2 });
    try {
      await page.locator(".organize-modes button").nth(1).click();
      await page.locator(".destination-select").selectOption(stick.mountPoint);
      await page.locator(".device-message").waitFor();
      await page.locator(".copy-action").click();
      await page.locator(".operation-panel").waitFor();

      // The page loaded next finds the copy running, and the drive as that copy left it so far.
      const running = {
        kind: "prepare",
        requestId: null,
        progress: { phase: "copying", completedFiles: 2, totalFiles: 5, copiedBytes: 8_000_000, totalBytes: 41_000_000, currentFile: `${stick.mountPoint}/000003_JVX_a-morning.mp3` },
      };
      await page.context().addInitScript((write) => {
        window.__answers.get_operation_state = { value: write };
        window.__answers.await_operation = { hold: true };
        window.__world.drives[1].availableBytes = 20_000_000;
      }, running);
      await page.reload();
      await waitForCall(page, "await_operation");
      await page.locator(".operation-panel").waitFor();
      await waitForCall(page, "list_drives");
      await page.waitForTimeout(300);
      assert.equal(await spaceShort(page).count(), 0);
      assert.equal(await page.getByText("Not enough space").count(), 0);
      await page.screenshot({ path: join(shotsDir, "claims-copy-reloaded.png") });

      await page.evaluate((result) => window.__release("await_operation", { value: result }), copyResult(stick.mountPoint, 5));
      await page.locator(".copy-result").waitFor();
      await page.locator(".copy-space-short.again").waitFor();
      assert.equal(await page.locator(".copy-space-short.field-error").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("the Organize panel where no filename can be changed", () => {
  const fuseStick = { ...usbDrive, name: "FUSESTICK", fileSystem: "exfat" };
  const stickRoot = (stick) => `${stick.mountPoint}/Music`;
  const stickScan = (stick) => JSON.parse(JSON.stringify(libraryScan()).replaceAll(musicRoot, stickRoot(stick)));

  for (const { label, stick, world, statement, text, undo } of [
    {
      label: "a stick whose driver cannot rename safely",
      stick: fuseStick,
      world: { status: { state: "complete", canRestore: true, recordPath: `${stickRoot(fuseStick)}/.usb-velmarine-maintenance/run-1.json`, canRename: false } },
      statement: ".maintenance-rename-refused",
      text: "This drive’s driver cannot rename files safely, so filenames cannot be changed here. Copying to a new folder still works.",
      undo: true,
    },
    {
      label: "a stick without a volume ID",
      stick: fatStick,
      world: { statusError: "maintenance:volumeUnidentified: uuid" },
      statement: ".maintenance-status-error",
      text: "This drive’s volume ID cannot be read, so a change made here could not be reliably undone later. A filename order cannot be saved here; copying to a new folder still works.",
      undo: false,
    },
  ]) {
    it(`says so once, before Save, with Save off and nothing sent to change a file (${label})`, async () => {
      const { page, errors, close } = await scannedStandInPage(server, [], {
        world: { drives: [systemDisk, stick], scans: { [stickRoot(stick)]: stickScan(stick) }, ...world },
        answers: { "plugin:dialog|open": { value: stickRoot(stick) } },
      });
      try {
        const shown = page.locator(statement);
        await shown.waitFor();
        // (After the text, the status error offers to check again.)
        assert.ok((await shown.textContent()).trim().startsWith(text), await shown.textContent());
        // The identification has answered; nothing beside the statement speaks of organizing, of the drive or of a player.
        await waitForCall(page, "identify_device");
        await page.waitForTimeout(200);
        assert.equal(await page.locator(".maintenance-panel .message").count(), 1);
        assert.equal(await page.locator(".device-message").count(), 0);
        assert.equal(await page.getByText(/organize files/i).count(), 0);
        assert.equal(await page.locator(".maintenance-save").isDisabled(), true);
        assert.equal(await page.locator(".maintenance-restore:not(:disabled)").count(), 0);
        assert.equal(await page.locator(".maintenance-restore").count(), undo ? 1 : 0);
        await page.screenshot({ path: join(shotsDir, `claims-organize-${stick.name}.png`), fullPage: true });

        // A click on the disabled buttons: nothing is previewed, applied or restored.
        await page.locator(".maintenance-save").click({ force: true });
        if (undo) await page.locator(".maintenance-restore").click({ force: true });
        const sent = (await page.evaluate(() => window.__calls.map((call) => call.command))).filter((name) => /maintenance/.test(name) && name !== "get_maintenance_status");
        assert.deepEqual(sent, []);
        assert.equal(await page.locator("[role=dialog]").count(), 0);

        // Copying from the same folder is told of as it is.
        await page.locator(".organize-modes button").nth(1).click();
        assert.equal(await page.locator(statement).count(), 0);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
});

describe("the smaller texts", () => {
  it("the restore dialog's close is named Close, the list's keys are all told, and the chosen folder keeps the focus", async () => {
    const status = { state: "complete", canRestore: true, recordPath: `${home}/.usb-velmarine-maintenance/run-1.json` };
    const { page, errors, close } = await homePage([], { status });
    try {
      // The scan has ended with the focus on the button that chose the folder.
      await page.waitForFunction(() => document.activeElement?.classList.contains("source-change"));
      assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Change music folder");

      const keys = await page.locator("#track-keys").textContent();
      for (const key of ["Home", "End", "Page Up", "Page Down", "F2"]) assert.ok(keys.includes(key), `${key} is not told: ${keys}`);

      await page.locator(".maintenance-restore").click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      assert.equal(await dialog.getByRole("button", { name: "Close preview" }).count(), 0);
      await dialog.getByRole("button", { name: "Close", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a copy into the drive's root that is stopped names the root as what was written so far, not as a folder left unfinished", async () => {
    const { page, errors, close } = await homePage([usbDrive], { stopAt: 1 });
    try {
      await page.locator(".organize-modes button").nth(1).click();
      await page.locator(".destination-select").selectOption(usbDrive.mountPoint);
      await page.locator(".device-message").waitFor();
      await page.locator(".copy-action").click();
      await page.locator(".operation-cancel").click();
      await page.locator(".operation-stopped").waitFor();
      const stopped = await page.locator(".operation-stopped").innerText();
      assert.ok(stopped.includes(usbDrive.mountPoint), stopped);
      assert.doesNotMatch(stopped, /incomplete folder|unfinished folder/i);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
