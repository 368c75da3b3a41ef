// What the page shows after each write agrees with the disk, and a refusal
// keeps the person's work, in Chromium against the stateful stand-in of
// the native side (stand-in.mjs): the space check after a copy to a drive
// without a device key and after a refresh, a drive whose size cannot be
// read, a refused save of the file names, and the next free folder name
// after a stop, a failure and a test-clip run, and after a refusal whose
// text quotes a long folder shortened.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { callsOf, outcomeBox, scannedStandInPage, shotsDir, startServer } from "./harness.mjs";
import { fatStick as stick, usbDrive } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

/** The music folder (five tracks, 41 MB) chosen and scanned, with `drives` beside it. */
const standInPage = (drives, world = {}) => scannedStandInPage(server, drives, { world });

const rowNames = (page) => page.locator(".track-row .track-name").allTextContents();
const optionOf = (page, drive) => page.locator(`.copy-panel .destination-select option[value="${drive.mountPoint}"]`);

/** Copy mode with `drive` chosen as the destination and identified. */
async function copyTo(page, drive) {
  await page.locator(".organize-modes button").nth(1).click();
  await page.locator(".copy-panel .destination-select").selectOption(drive.mountPoint);
  await page.waitForFunction(() => document.querySelector(".device-message") !== null);
}

async function nameFolder(page, name) {
  await page.locator(".advanced-options > summary").click();
  await page.locator(".subfolder-input").fill(name);
}

/** Clicks the copy button and waits until the overlay has gone. */
async function copyOnce(page) {
  await page.locator(".copy-action").click();
  await page.locator(".operation-panel").waitFor({ state: "detached" });
}

// What the space check says: a refusal, or beside a verified copy a note about copying again.
const spaceRefusal = (page) => page.locator(".copy-panel .copy-space-short");

describe("the page agrees with the disk after every write", () => {
  it("after a copy to a drive without a device key the check uses its new free space, and again after a refresh", async () => {
    const { page, errors, close } = await standInPage([stick]);
    try {
      await copyTo(page, stick);
      assert.match(await page.locator(".device-message").textContent(), /STICKFAT has no volume ID/);
      assert.equal(await optionOf(page, stick).getAttribute("title"), "STICKFAT (/media/you/STICKFAT) · 57.2 MB free");
      await nameFolder(page, "Mix");
      await copyOnce(page);
      await page.locator(".copy-result").waitFor();

      // 41 MB of 60 are used: the drop-down and the check both know 19 MB are left.
      assert.equal(await optionOf(page, stick).getAttribute("title"), "STICKFAT (/media/you/STICKFAT) · 18.1 MB free");
      await spaceRefusal(page).waitFor();
      assert.match(await spaceRefusal(page).textContent(), /^Not enough free space left to copy these songs again\. /);
      assert.equal(await page.locator(".copy-action").isDisabled(), true);

      // Space freed on the drive, then "Refresh drives": the copy is offered again.
      await page.evaluate(() => {
        window.__world.drives[1].availableBytes = 100_000_000;
      });
      await page.locator(".copy-panel .destination-refresh").click();
      await page.locator(".copy-action:not(:disabled)").waitFor();
      assert.equal(await optionOf(page, stick).getAttribute("title"), "STICKFAT (/media/you/STICKFAT) · 95.4 MB free");
      assert.equal(await spaceRefusal(page).count(), 0);
      await copyOnce(page);
      await page.locator(".copy-result").waitFor();
      assert.equal((await callsOf(page, "prepare_usb")).length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a drive whose size cannot be read is offered with its free space unknown and can be copied to", async () => {
    const unknown = { ...stick, name: "FUSEFAT", mountPoint: "/media/you/FUSEFAT", totalBytes: 0, availableBytes: 0 };
    const { page, errors, close } = await standInPage([unknown]);
    try {
      await copyTo(page, unknown);
      assert.equal(await optionOf(page, unknown).getAttribute("title"), "FUSEFAT (/media/you/FUSEFAT) · free space unknown");
      assert.match(await optionOf(page, unknown).textContent(), /^FUSEFAT( \(.*\))? · free space unknown$/);
      assert.equal(await spaceRefusal(page).count(), 0);
      await copyOnce(page);
      assert.equal(await page.locator(".copy-result .result-title").textContent(), "5 tracks copied and verified");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a save of the file names refused before anything was renamed keeps the order and the selection", async () => {
    const { page, errors, close } = await standInPage([usbDrive]);
    try {
      // One track unticked for copying, then e-night.mp3 moved to the top.
      await page.locator(".organize-modes button").nth(1).click();
      await page.getByLabel("Select c-harbour.mp3").uncheck();
      await page.locator(".organize-modes button").nth(0).click();
      const field = page.getByLabel("New position for e-night.mp3");
      await field.fill("1");
      await field.press("Enter");
      const arranged = ["e-night.mp3", "a-morning.mp3", "b-river.mp3", "c-harbour.mp3", "d-evening.flac"];
      assert.deepEqual(await rowNames(page), arranged);

      await page.locator(".maintenance-save").click();
      await page.locator(".maintenance-confirm").click();
      await page.locator(".operation-error").waitFor();
      assert.match(await page.locator(".operation-error .message-detail").textContent(), /cannot rename files safely, so no filename was changed/);
      // The folder was read again, and the arrangement laid back over it.
      assert.equal((await callsOf(page, "scan_library")).length, 2);
      assert.deepEqual(await rowNames(page), arranged);
      assert.equal(await page.getByLabel("Sort by").inputValue(), "manual");
      await page.locator(".organize-modes button").nth(1).click();
      assert.equal(await page.locator(".selection-status").textContent(), "Selected 4 / 5 · 35.3 MB");
      await page.screenshot({ path: join(shotsDir, "refused-save-keeps-order.png") });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a copy and a test-clip run that ended as their drive was unmounted show their outcome, and that the drive has gone", async () => {
    for (const kind of ["copy", "test clips"]) {
      const { page, errors, close } = await standInPage([usbDrive], { goneAtEnd: [usbDrive.mountPoint] });
      try {
        let box;
        if (kind === "copy") {
          await copyTo(page, usbDrive);
          await nameFolder(page, "Mix");
          await copyOnce(page);
          box = ".copy-result";
        } else {
          await page.locator(".tool-menu-trigger").click();
          await page.locator(".menu-items .menu-item").nth(0).click();
          await page.locator(".diagnostic-view .destination-select").selectOption(usbDrive.mountPoint);
          await page.locator("input[name=placement][value=folder]").check();
          await page.locator(".test-action:not(:disabled)").click();
          await page.locator(".operation-panel").waitFor({ state: "detached" });
          box = ".test-result";
        }
        const shown = await outcomeBox(page, box);
        assert.ok(shown.inView && shown.focused, `${kind}: ${JSON.stringify(shown)}`);
        assert.equal(await page.locator(`${box} .result-drive-gone`).textContent(), "The destination drive has since gone from the drive list.");
        assert.match(await page.locator(".device-message").textContent(), /^This device is not in the drive list/);
        await page.screenshot({ path: join(shotsDir, `drive-gone-after-${kind.replace(" ", "-")}.png`) });
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    }
  });

  it("the next folder name is free after a stop, after a failure and after a test-clip run", async () => {
    const { page, errors, close } = await standInPage([usbDrive], { stopAt: 1 });
    const folderName = () => page.locator(".subfolder-input").inputValue();
    try {
      await copyTo(page, usbDrive);
      await nameFolder(page, "Mix");

      // Stopped inside the second file: one verified, the second named as unfinished.
      await page.locator(".copy-action").click();
      await page.locator(".operation-cancel").click();
      await page.locator(".operation-stopped").waitFor();
      const stopped = await page.locator(".operation-stopped .message-detail").innerText();
      assert.match(stopped, /^1 file was written and verified\.\n000002_JVX_b-river\.mp3 was not finished/);
      assert.equal(stopped.split("/media/velmarine/USB/Mix").length - 1, 1, `the folder is named once: ${stopped}`);
      assert.equal(await folderName(), "Mix 2");

      // Failed at the first file of "Mix 2": none verified, that file named.
      await page.evaluate(() => {
        window.__world.failAt = 0;
      });
      await copyOnce(page);
      const failed = await page.locator(".operation-error .message-detail").innerText();
      assert.match(failed, /^Could not write 000001_JVX_a-morning\.mp3: .*\nNo file was completely written and verified\.\n000001_JVX_a-morning\.mp3 was not finished/s);
      assert.equal(await folderName(), "Mix 3");

      // The next copy goes into a folder that does not exist yet.
      await copyOnce(page);
      await page.locator(".copy-result").waitFor();
      assert.equal(await page.locator(".copy-result .result-path").first().textContent(), "/media/velmarine/USB/Mix 3");
      assert.equal(await folderName(), "Mix 4");

      // The test clips into a new folder, twice: the second run is offered a new name too.
      await page.locator(".tool-menu-trigger").click();
      await page.locator(".menu-items .menu-item").nth(0).click();
      await page.locator(".diagnostic-view .destination-select").selectOption(usbDrive.mountPoint);
      await page.locator("input[name=placement][value=folder]").check();
      for (const [written, next] of [
        ["USB-Velmarine-Test", "USB-Velmarine-Test 2"],
        ["USB-Velmarine-Test 2", "USB-Velmarine-Test 3"],
      ]) {
        await page.locator(".test-action:not(:disabled)").click();
        await page.locator(".test-result").waitFor();
        assert.equal(await page.locator(".test-result .result-path").textContent(), `/media/velmarine/USB/${written}`);
        assert.equal(await page.locator("#test-folder-name").inputValue(), next);
      }
      const folders = await page.evaluate(() => [...window.__world.folders].sort());
      assert.deepEqual(folders, ["Mix", "Mix 2", "Mix 3", "USB-Velmarine-Test", "USB-Velmarine-Test 2"].map((name) => `/media/velmarine/USB/${name}`));
      assert.equal(await page.locator(".operation-error").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a target path over 1 KiB whose new folder already exists: the text shortens it, and the next free name is proposed", async () => {
    // A folder chosen with the folder dialog, deep on the drive.
    const target = `${usbDrive.mountPoint}/${Array.from({ length: 6 }, (_, level) => `${level}-${"deep".repeat(50)}`).join("/")}`;
    const { page, errors, close } = await standInPage([usbDrive], { folders: [`${target}/Mix`] });
    try {
      assert.ok(new TextEncoder().encode(`${target}/Mix`).length > 1024);
      await page.locator(".organize-modes button").nth(1).click();
      await page.evaluate((path) => {
        window.__answers["plugin:dialog|open"] = { value: path };
      }, target);
      await page.getByRole("button", { name: "Choose folder" }).click();
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent === "Recognized VELMARINE.");
      await nameFolder(page, "Mix");

      await copyOnce(page);
      const refused = await page.locator(".operation-error .message-detail").innerText();
      assert.match(refused, /^The destination already exists and will not be overwritten: \/media\/velmarine\/USB\/0-deep.*….*\/5-deep.*\/Mix\. Choose a new folder name\.$/s);
      assert.equal(refused.includes(`${target}/Mix`), false, "the text quotes the path shortened");
      assert.equal(await page.locator(".subfolder-input").inputValue(), "Mix 2");
      const [sent] = await callsOf(page, "prepare_usb");
      assert.equal(Object.hasOwn(sent.args.request, "targetVolume"), false, "a folder destination carries no drive");

      await copyOnce(page);
      await page.locator(".copy-result").waitFor();
      assert.equal(await page.locator(".copy-result .result-path").first().textContent(), `${target}/Mix 2`);
      assert.equal(await page.locator(".subfolder-input").inputValue(), "Mix 3");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
