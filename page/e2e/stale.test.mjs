// What the page says stays true after a change, in Chromium against the
// stateful stand-in of the native side (stand-in.mjs): a view's operation
// error and device message go when the destination changes (in any view),
// when a drive refresh makes them untrue and when a scan of the source
// ends; a message shown before a change of language reads in the new
// language; and the refresh button and the drop-down keep the focus.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, scannedStandInPage, startServer } from "./harness.mjs";
import { fatStick, libraryScan, musicDrive, musicRoot, track, usbDrive } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

// Sticks formatted without a partition table: a serial, no volume ID.
const stick = { ...fatStick, availableBytes: 133_000_000 };
const tiny = { ...stick, name: "TINY", mountPoint: "/media/you/TINY", totalBytes: 1_000_000, availableBytes: 18_432, volumeSerial: "0A0B-0C0D" };
const home = { ...musicDrive, name: "HOME", mountPoint: "/home", removable: false, volumeId: "{0e0e0e0e-0003-4b1d-9d6b-01a2b3c4d5e6}", volumeSerial: "9C9C-1D1D" };

/**
 * Runs in the page after the stand-in: the status read fails with
 * world.statusFails when it is set; a preview is refused, as native code
 * refuses it, while the list holds a name that no USB drive takes; and the
 * answers of the commands named in world.hold wait until the test calls
 * window.__releaseHeld(), as a slow machine keeps them.
 */
function slowerNativeSide() {
  const standIn = window.__standIn;
  const world = window.__world;
  const held = [];
  window.__releaseHeld = () => {
    for (const release of held.splice(0)) release();
  };
  const unsafe = (name) => /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)/i.test(name) || /[\\:*?"<>|]/.test(name);
  window.__standIn = (command, args) => {
    if (command === "get_maintenance_status" && world.statusFails) return Promise.reject(world.statusFails);
    if (command === "preview_maintenance") {
      const name = args.request.trackPaths.map((path) => path.slice(path.lastIndexOf("/") + 1)).find(unsafe);
      if (name !== undefined) return Promise.reject(`maintenance:unsupportedName: ${name}`);
    }
    const answer = standIn(command, args);
    if (answer === undefined || !(world.hold ?? []).includes(command)) return answer;
    return new Promise((resolve) => held.push(() => resolve(answer)));
  };
}

/** The music folder chosen and scanned, with `drives` beside it, against the slower native side. */
const standInPage = (drives, options = {}) => scannedStandInPage(server, drives, { ...options, initScript: slowerNativeSide });

const operationError = (page) => page.locator(".operation-error .message-detail");
const deviceMessage = (page) => page.locator(".device-message");
const copyMode = (page) => page.locator(".organize-modes button").nth(1).click();

/** The test view, from the tools menu. */
async function toTestView(page) {
  await page.locator(".tool-menu-trigger").click();
  await page.locator(".menu-items .menu-item").nth(0).click();
  await page.locator(".diagnostic-view").waitFor();
}
const backToLibrary = (page) => page.locator(".diagnostic-view .view-heading .icon-button").click();

/** `drive` chosen in the drop-down of `view`, and its identification answered. */
async function chooseDrive(page, view, drive, said) {
  const before = (await callsOf(page, "identify_device")).length;
  await page.locator(`${view} .destination-select`).selectOption(drive.mountPoint);
  await page.waitForFunction((count) => window.__calls.filter((call) => call.command === "identify_device").length > count, before);
  await page.locator(".device-message", { hasText: said }).waitFor();
}

/** Holds the answers of `commands` (none: answers at once again) until window.__releaseHeld(). */
const hold = (page, commands) =>
  page.evaluate((names) => {
    window.__world.hold = names;
  }, commands);
/** Waits until the control of `selector` is marked unavailable, or (`marked` false) no longer is. */
const unavailable = (page, selector, marked = true) =>
  page.waitForFunction(([wanted, on]) => (document.querySelector(wanted)?.getAttribute("aria-disabled") === "true") === on, [selector, marked]);

/**
 * `press` asks for the drive list with its answer held, which marks the
 * refresh button of `refresh` unavailable; `whileLoading` runs then, and
 * the wait ends once the answer has been shown.
 */
async function readDrives(page, refresh, press, whileLoading = async () => undefined) {
  await hold(page, ["list_drives"]);
  await press();
  await unavailable(page, refresh);
  await whileLoading();
  await hold(page, []);
  await page.evaluate(() => window.__releaseHeld());
  await unavailable(page, refresh, false);
}

describe("an old message goes once what it is about has changed", () => {
  it("the test view's refusal and device message go when the destination changes, here or in the copy view, and do not come back", async () => {
    const refusal = "诊断写入空间不足：需要至少 1670259 字节（含保留空间），当前 18432 字节。";
    const { page, errors, close } = await standInPage([stick, tiny, home], { answers: { create_diagnostic_at_root: { error: refusal } } });
    try {
      await copyMode(page);
      await toTestView(page);
      await chooseDrive(page, ".diagnostic-view", tiny, "TINY has no volume ID");
      await page.locator(".test-action").click();
      await page.locator(".operation-panel").waitFor({ state: "detached" });
      assert.match(await operationError(page).textContent(), /^Not enough space for test files: .* 18\.0 KB are available\.$/);

      await chooseDrive(page, ".diagnostic-view", stick, "STICKFAT has no volume ID");
      assert.equal(await page.locator(".operation-error").count(), 0);
      assert.equal(await deviceMessage(page).count(), 1);

      // A folder on another drive chosen as the destination in the copy view.
      await backToLibrary(page);
      await page.evaluate(() => {
        window.__answers["plugin:dialog|open"] = { value: "/home/you/Music out" };
      });
      await page.locator(".copy-panel .destination-choose").click();
      await page.locator(".device-message", { hasText: "Recognized HOME." }).waitFor();
      await toTestView(page);
      assert.equal(await page.locator(".diagnostic-view .destination-select").inputValue(), "/home/you/Music out");
      assert.equal(await page.locator(".operation-error").count(), 0);
      assert.equal(await page.locator(".device-message", { hasText: /STICKFAT|TINY/ }).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("the copy view's failure about its destination does not come back after the destination changed in the test view", async () => {
    const { page, errors, close } = await standInPage([usbDrive, stick], { world: { folders: [`${usbDrive.mountPoint}/Big1 7`] } });
    try {
      await copyMode(page);
      await chooseDrive(page, ".copy-panel", usbDrive, "Recognized VELMARINE.");
      await page.locator(".advanced-options > summary").click();
      await page.locator(".subfolder-input").fill("Big1 7");
      await page.locator(".copy-action").click();
      await page.locator(".operation-panel").waitFor({ state: "detached" });
      assert.match(await operationError(page).textContent(), /^The destination already exists and will not be overwritten: \/media\/velmarine\/USB\/Big1 7\./);

      await toTestView(page);
      await chooseDrive(page, ".diagnostic-view", stick, "STICKFAT has no volume ID");
      await backToLibrary(page);
      await page.locator(".copy-panel").waitFor();
      assert.equal(await page.locator(".copy-panel .destination-select").inputValue(), stick.mountPoint);
      assert.equal(await page.locator(".operation-error").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a refusal for want of space stays while a refresh finds the same free space and goes when it finds more", async () => {
    const { page, errors, close } = await standInPage([stick]);
    try {
      await copyMode(page);
      await chooseDrive(page, ".copy-panel", stick, "STICKFAT has no volume ID");
      // The stick fills up after the page read it: 41 MB of music, 38.1 MB free.
      await page.evaluate(() => {
        window.__world.drives[1].availableBytes = 40_000_000;
      });
      await page.locator(".copy-action").click();
      await page.locator(".operation-panel").waitFor({ state: "detached" });
      const refusal = await operationError(page).textContent();
      assert.match(refusal, /^Not enough space: at least 40\.4 MB are needed, including a reserve; 38\.1 MB are available\.$/);
      assert.equal(await page.locator(".copy-action").isDisabled(), true);

      const refresh = ".copy-panel .destination-refresh";
      const click = () => page.locator(refresh).click();
      await readDrives(page, refresh, click);
      assert.equal(await operationError(page).textContent(), refusal);

      await page.evaluate(() => {
        window.__world.drives[1].availableBytes = 50_000_000;
      });
      await readDrives(page, refresh, click);
      assert.equal(await page.locator(".copy-action").isDisabled(), false);
      assert.equal(await page.locator(".operation-error").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a failure about a file that is gone goes when the rescan of the same folder ends", async () => {
    const scan = libraryScan();
    scan.tracks.splice(1, 0, track(musicRoot, "CON.mp3"));
    const { page, errors, close } = await standInPage([usbDrive], { world: { scans: { [musicRoot]: scan } } });
    try {
      await page.locator(".maintenance-save").click();
      await page.locator(".operation-panel").waitFor({ state: "detached" });
      assert.match(await operationError(page).textContent(), /^This filename is not allowed on Windows or USB drives .*: CON\.mp3$/);

      // CON.mp3 renamed on disk, and the same folder read again.
      await page.evaluate(() => {
        window.__world.scans[Object.keys(window.__world.scans)[0]].tracks.splice(1, 1);
      });
      await page.locator(".source-change").click();
      await page.locator(".source-count", { hasText: /^5 tracks/ }).waitFor();
      assert.equal((await callsOf(page, "scan_library")).length, 2);
      assert.equal(await page.locator(".operation-error").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("a message reads in the language chosen after it was shown", () => {
  it("the maintenance panel's alert, the refused position and the copy failure turn English with everything else", async () => {
    const { page, errors, close } = await standInPage([usbDrive], {
      locale: "fr",
      world: { statusFails: "maintenance:volumeUnidentified: serial", folders: [`${usbDrive.mountPoint}/Mix`] },
    });
    try {
      const alert = page.locator(".maintenance-status-error .message-text");
      assert.match(await alert.textContent(), /^\s*Le numéro de série de ce lecteur est illisible/);
      const position = page.locator(".track-row .position-input").first();
      await position.fill("9");
      await position.press("Enter");
      const guidance = page.locator("#order-guidance");
      assert.match(await guidance.textContent(), /Saisissez une position entière de 1 à 5\./);
      await copyMode(page);
      await chooseDrive(page, ".copy-panel", usbDrive, "VELMARINE");
      await page.locator(".advanced-options > summary").click();
      await page.locator(".subfolder-input").fill("Mix");
      await page.locator(".copy-action").click();
      await page.locator(".operation-panel").waitFor({ state: "detached" });
      assert.match(await operationError(page).textContent(), /^La destination existe déjà/);

      await page.locator(".language-trigger").click();
      await page.locator('.language-option[data-code="en"]').click();
      await page.locator(".organize-modes button", { hasText: "Organize here" }).waitFor();
      assert.match(await operationError(page).textContent(), /^The destination already exists and will not be overwritten/);
      assert.equal((await guidance.textContent()).trim(), "Enter a whole-number position from 1 to 5.");
      await page.locator(".organize-modes button").nth(0).click();
      assert.match(
        await alert.textContent(),
        /^\s*This drive’s serial number cannot be read, so a change made here could not be reliably undone later\./,
      );
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("the control the person used keeps the focus", () => {
  const focused = (page, selector) => page.evaluate((wanted) => document.activeElement?.matches(wanted) ?? false, selector);

  it("the refresh button after a click and after Space, and the drop-down after a drive is chosen, in both views", async () => {
    const { page, errors, close } = await standInPage([usbDrive, stick]);
    try {
      await copyMode(page);
      const refresh = ".copy-panel .destination-refresh";
      for (const press of [() => page.locator(refresh).click(), () => page.keyboard.press("Space")]) {
        // Unavailable while the list loads, the focus kept on it.
        await readDrives(page, refresh, press, async () => assert.equal(await focused(page, refresh), true));
        assert.equal(await focused(page, refresh), true);
      }

      // From STICKFAT up to VELMARINE in the copy view, then down to STICKFAT again in the test view, as the keyboard chooses.
      await chooseDrive(page, ".copy-panel", stick, "STICKFAT has no volume ID");
      await hold(page, ["identify_device"]);
      for (const [view, key, drive, said] of [
        [".copy-panel", "ArrowUp", usbDrive, "Recognized VELMARINE."],
        [".diagnostic-view", "ArrowDown", stick, "STICKFAT has no volume ID"],
      ]) {
        if (view === ".diagnostic-view") await toTestView(page);
        const selector = `${view} .destination-select`;
        await page.locator(selector).focus();
        await page.keyboard.press(key);
        // Unavailable while the drive is identified, the focus kept on it.
        await unavailable(page, selector);
        assert.equal(await page.locator(selector).inputValue(), drive.mountPoint, view);
        assert.equal(await focused(page, selector), true, view);
        await page.evaluate(() => window.__releaseHeld());
        await page.locator(".device-message", { hasText: said }).waitFor();
        await unavailable(page, selector, false);
        assert.equal(await focused(page, selector), true, view);
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
