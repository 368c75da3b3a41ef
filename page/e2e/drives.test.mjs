// Drives that come and go, in Chromium with the stateful stand-in of the
// native side: a destination chosen from the drive list is dropped once
// the drive has left its mount point (with and without a volume ID) and is
// never written to through its empty mount folder, nor to another stick put
// at its mount point after the page's last check; a saved device that
// moves and comes back is followed by the message and its card; what the
// space check and a refused rename say.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { callsOf, openPage, scannedStandInPage, shotsDir, startServer } from "./harness.mjs";
import { fatStick, musicAnswers, musicDrive, musicRoot, usbDrive } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

// The disk under every folder that no drive is mounted on, an empty mount folder among them.
const systemDisk = { ...fatStick, name: "", mountPoint: "/", fileSystem: "ext4", totalBytes: 60_000_000_000, availableBytes: 30_000_000_000, removable: false, volumeSerial: null };

const savedGone = "This device is not in the drive list. Reconnect it, then select the destination. Its history is retained, and saved rules are not applied automatically, even at the same mount point.";
const savedNowAt = (path) => `The same device is now at ${path}. Select its destination again to continue. Its saved history is retained.`;
const refused = "The device was disconnected, its identity changed, or the destination changed. Select the destination device again before continuing. Its previous rules will not be applied.";

const deviceMessage = (page) => page.locator(".device-message").textContent();
const setDrives = (page, drives) =>
  page.evaluate((list) => {
    window.__world.drives = list;
  }, drives);
/** Waits until the page has read the drives `count` times. */
const listedTimes = (page, count) =>
  page.waitForFunction((wanted) => window.__calls.filter((call) => call.command === "list_drives").length >= wanted, count);

/** The music folder scanned, in mode "copy", with `drive` chosen from the drive list and identified. */
async function copyingTo(drive) {
  const opened = await scannedStandInPage(server, [drive, systemDisk]);
  const { page } = opened;
  await page.locator(".organize-modes button").nth(1).click();
  await page.locator(".destination-select").selectOption(drive.mountPoint);
  await page.waitForFunction((name) => document.querySelector(".device-message")?.textContent?.includes(name), drive.name);
  return opened;
}

/** Presses "Refresh drives" and waits for its reading and the identification that may follow. */
async function refresh(page, button = "Refresh drives") {
  const listed = (await callsOf(page, "list_drives")).length;
  await page.getByRole("button", { name: button }).click();
  await listedTimes(page, listed + 1);
  await page.waitForFunction(() => document.querySelector(".destination-select, .history-refresh")?.getAttribute("aria-disabled") !== "true");
}

describe("a destination chosen from the drive list", () => {
  for (const { label, drive, said, gone, nowAt } of [
    { label: "with a volume ID", drive: usbDrive, said: "Recognized VELMARINE.", gone: savedGone, nowAt: savedNowAt },
    {
      label: "without a volume ID",
      drive: fatStick,
      said: "STICKFAT has no volume ID, so it cannot be remembered. You can still copy music.",
      // Nothing is kept of a drive that cannot be remembered, so nothing is claimed.
      gone: "STICKFAT is not in the drive list. Reconnect it, then select the destination.",
      nowAt: (path) => `STICKFAT is now at ${path}. Select it as the destination again to continue.`,
    },
  ]) {
    it(`is dropped once unmounted, and never written to through its mount folder (${label})`, async () => {
      const { page, errors, close } = await copyingTo(drive);
      try {
        assert.equal(await deviceMessage(page), said);
        const copy = page.locator(".copy-action");
        assert.equal(await copy.isDisabled(), false);

        await setDrives(page, [musicDrive, systemDisk]);
        await refresh(page);
        await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, gone);
        assert.equal(await page.locator(".destination-select").inputValue(), "");
        assert.equal(await copy.isDisabled(), true);
        assert.equal(await page.locator(".copy-destination").count(), 0);
        assert.equal(await page.getByText("has no volume ID").count(), 0);
        await page.screenshot({ path: join(shotsDir, `drive-gone-${drive.name}.png`), fullPage: true });

        // Mounted again, it is said to be back, and chosen again it can be copied to.
        await setDrives(page, [musicDrive, drive, systemDisk]);
        await refresh(page);
        assert.equal(await deviceMessage(page), nowAt(drive.mountPoint));
        await page.locator(".destination-select").selectOption(drive.mountPoint);
        await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, said);

        // Pulled once more, and the copy pressed before any refresh: the
        // empty mount folder is on the system disk, so nothing is sent.
        await setDrives(page, [musicDrive, systemDisk]);
        await copy.click();
        await page.locator(".operation-error").waitFor();
        assert.equal(await page.locator(".operation-error .message-detail").textContent(), refused);
        assert.deepEqual(await callsOf(page, "prepare_usb"), []);
        assert.equal(await page.locator(".destination-select").inputValue(), "");
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  for (const { label, drive, other } of [
    { label: "with a volume ID", drive: usbDrive, other: { ...usbDrive, name: "OTHER", volumeSerial: "0000-0001" } },
    { label: "without a volume ID", drive: fatStick, other: { ...fatStick, name: "OTHERFAT", volumeSerial: "0000-0001" } },
  ]) {
    it(`swapped for another stick after its last check, is not written to: the copy is refused and the drive dropped (${label})`, async () => {
      const { page, errors, close } = await copyingTo(drive);
      try {
        // The other stick comes at the mount point once the page has read
        // the drives for the copy, before native code pins the target.
        await page.evaluate((swapped) => {
          const standIn = window.__standIn;
          window.__standIn = (command, args) => {
            if (command === "prepare_usb") window.__world.drives = window.__world.drives.map((listed) => (listed.mountPoint === swapped.mountPoint ? swapped : listed));
            return standIn(command, args);
          };
        }, other);
        await page.locator(".copy-action").click();
        await page.locator(".operation-error").waitFor();
        assert.equal(await page.locator(".operation-error .message-detail").textContent(), refused);
        const [sent] = await callsOf(page, "prepare_usb");
        const { volumeId, volumeSerial, name, fileSystem, totalBytes } = drive;
        assert.deepEqual(sent.args.request.targetVolume, { volumeId, volumeSerial, name, fileSystem, totalBytes });
        assert.deepEqual(await page.evaluate(() => [...window.__world.folders]), [], "no folder was made");
        assert.equal(await page.locator(".destination-select").inputValue(), "");
        assert.equal(await page.locator(".copy-action").isDisabled(), true);
        // The drives were read again: the other stick is offered by its own name.
        assert.match(await page.locator(`.destination-select option[value="${drive.mountPoint}"]`).textContent(), new RegExp(other.name));
        await page.screenshot({ path: join(shotsDir, `drive-swapped-${drive.name}.png`), fullPage: true });
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  it("a folder chosen with the folder dialog stays a folder destination", async () => {
    const { page, close } = await scannedStandInPage(server, [fatStick, systemDisk], { answers: { "plugin:dialog|open": { sequence: [{ value: musicRoot }, { value: fatStick.mountPoint }] } } });
    try {
      await page.locator(".organize-modes button").nth(1).click();
      await page.getByRole("button", { name: "Choose folder" }).click();
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.includes("STICKFAT"));
      await setDrives(page, [musicDrive, systemDisk]);
      await refresh(page);
      assert.equal(await page.locator(".destination-select").inputValue(), fatStick.mountPoint);
    } finally {
      await close();
    }
  });
});

describe("a saved device that moves and comes back", () => {
  it("is followed by the message and its card at every refresh", async () => {
    // Formatted with a volume ID, but of a size the system cannot read.
    const stick = { ...usbDrive, totalBytes: 0, availableBytes: 0 };
    const moved = { ...stick, mountPoint: "/media/velmarine/USB2" };
    const { page, errors, close } = await copyingTo(stick);
    try {
      await page.locator(".tool-menu summary").click();
      await page.getByRole("button", { name: "Saved devices" }).click();
      await page.locator("#history-title").waitFor();
      const card = page.locator(".device-history-card").filter({ has: page.getByRole("heading", { name: "VELMARINE", exact: true }) });
      const line = card.locator(".device-line");
      assert.equal(await line.textContent(), `Size unknown · ${stick.mountPoint} · Current device`);

      await setDrives(page, [musicDrive, moved, systemDisk]);
      await refresh(page, "Refresh connection");
      await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, savedNowAt(moved.mountPoint));
      assert.equal(await line.textContent(), `Size unknown · ${moved.mountPoint}`);
      await page.screenshot({ path: join(shotsDir, "saved-device-moved.png"), fullPage: true });

      await setDrives(page, [musicDrive, stick, systemDisk]);
      await refresh(page, "Refresh connection");
      await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, savedNowAt(stick.mountPoint));
      assert.equal(await line.textContent(), `Size unknown · ${stick.mountPoint}`);

      await setDrives(page, [musicDrive, systemDisk]);
      await refresh(page, "Refresh connection");
      await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, savedGone);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("what a refusal says", () => {
  it("a selection too large for the drive says what it needs, with what is kept free, and what is free, beside the copy button", async () => {
    const small = { ...usbDrive, availableBytes: 18_000_000 };
    const { page, close } = await openPage({ viewport: { width: 860, height: 600 } , answers: musicAnswers({ identify_device: { value: small }, list_drives: { value: [musicDrive, small] } }) });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      await page.locator(".organize-modes button").nth(1).click();
      await page.locator(".destination-select").selectOption(small.mountPoint);
      const reason = page.locator(".copy-space-short");
      await reason.waitFor();
      // Five tracks of 41.0 MB, and 1 MiB and 64 KiB each kept free.
      assert.equal(
        await reason.textContent(),
        "Not enough space. Choose a USB drive with more free space. Needed: 40.4\u00a0MB (39.1\u00a0MB of songs plus 1.3\u00a0MB kept free). Free: 17.2\u00a0MB.",
      );
      const copy = page.locator(".copy-action");
      assert.equal(await copy.isDisabled(), true);
      assert.equal(await copy.getAttribute("aria-describedby"), "copy-space-short");
      const inView = await reason.evaluate((element) => {
        const box = element.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      });
      assert.equal(inView, true);
      await page.screenshot({ path: join(shotsDir, "copy-space-short-860.png") });
    } finally {
      await close();
    }
  });

  it("names that differ only in letter case are refused with both paths beside the text of the code", async () => {
    const paths = [`${musicRoot}/Album/B-River.mp3`, `${musicRoot}/Album/b-river.mp3`];
    const { page, close } = await openPage({ answers: musicAnswers({ preview_maintenance: { error: `maintenance:duplicate: ${paths.join("\n")}` } }) });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent === "Recognized MUSIC.");
      await page.locator(".maintenance-save").click();
      const detail = page.locator(".operation-error .message-detail");
      await detail.waitFor();
      assert.equal(
        await detail.innerText(),
        ["A selected path, filename or file type is unsupported. Links cannot be renamed. Check your selection.", ...paths].join("\n"),
      );
    } finally {
      await close();
    }
  });
});
