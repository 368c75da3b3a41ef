// Saved devices and player rules in Chromium with the recording fake of
// the host: the device history in the browser's own page storage (legacy
// migration, another window's change, an unreadable record, extra fields,
// a device at a new mount point), the saved-devices view, and step 2 of the
// test view with the saved-player chooser on the list order.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, shotsDir, startServer, toUsb } from "./harness.mjs";
import { musicAnswers, musicDrive, musicRoot, usbDrive } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const historyKey = "usb-velmarine-device-history-v2";
const legacyKey = "usb-velmarine-player-v1";
const keyOf = (drive) => JSON.stringify([drive.volumeId.trim().toLowerCase(), drive.volumeSerial.trim().toLowerCase()]);
const musicKey = keyOf(musicDrive);
const otherDrive = { ...musicDrive, name: "OTHER", mountPoint: "/media/velmarine/OTHER", volumeId: "{0ther}", volumeSerial: "0000-1111" };
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const calls = (page) => page.evaluate(() => window.__calls);
const callsOf = async (page, command) => (await calls(page)).filter((call) => call.command === command);
const stored = (page, key = historyKey) => page.evaluate((name) => localStorage.getItem(name), key);
const storedHistory = async (page) => JSON.parse(await stored(page));

function savedDevice(drive, fields = {}) {
  return {
    key: keyOf(drive),
    volumeId: drive.volumeId,
    volumeSerial: drive.volumeSerial,
    name: drive.name,
    fileSystem: drive.fileSystem,
    totalBytes: drive.totalBytes,
    removable: drive.removable,
    lastMount: drive.mountPoint,
    lastSeen: "2026-01-31T08:15:00.000Z",
    players: [],
    lastPlayerId: null,
    ...fields,
  };
}
const carStereo = { id: "5d0c6a4e-2f8b-4c1d-9e7a-3b6f0a9c8d21", name: "Car stereo", rule: "track", sequence: "4321", savedAt: "2026-01-31T08:15:00.000Z" };

/** A desktop page whose storage holds `entries` when it starts. */
async function pageWithStorage(entries, answers = {}) {
  const opened = await openPage({ answers: musicAnswers(answers) });
  const { page } = opened;
  await page.goto(`${server.origin}/`);
  await page.locator("#app").waitFor({ state: "visible" });
  if (Object.keys(entries).length > 0) {
    await page.evaluate((pairs) => {
      for (const [key, value] of Object.entries(pairs)) localStorage.setItem(key, value);
    }, entries);
    await page.reload();
    await page.locator("#app").waitFor({ state: "visible" });
  }
  return opened;
}

/** Chooses the music folder and waits for its device to be identified. */
async function chooseMusic(page) {
  const before = (await callsOf(page, "identify_device")).length;
  const button = page.locator(".empty-state .button.primary, .source-change").first();
  await button.click();
  await page.waitForFunction((count) => window.__calls.filter((call) => call.command === "identify_device").length > count, before);
  await page.locator(".track-row").first().waitFor();
  await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.startsWith("Recognized"));
}

async function openSavedDevices(page) {
  await page.locator(".tool-menu summary").click();
  await page.getByRole("button", { name: "Saved devices" }).click();
  await page.locator("#history-title").waitFor();
}

describe("the device history through the page", () => {
  it("a legacy player record is migrated once, kept, and linked to the identified device", async () => {
    const legacy = JSON.stringify({ id: "old-id", name: "Kitchen radio", rule: "filename", sequence: "1234", savedAt: "2020-05-01T10:00:00Z" });
    const { page, errors, close } = await pageWithStorage({ [legacyKey]: legacy });
    try {
      const migrated = await storedHistory(page);
      assert.deepEqual(migrated, {
        version: 2,
        devices: [],
        unboundPlayers: [{ id: "legacy-unbound-player", name: "Kitchen radio", rule: "filename", sequence: "1234", savedAt: "2020-05-01T10:00:00Z" }],
      });
      assert.equal(await stored(page, legacyKey), legacy);

      await chooseMusic(page);
      await openSavedDevices(page);
      const legacySection = page.locator(".history-legacy");
      assert.equal(await legacySection.locator("h2").textContent(), "Older player record");
      // Identification chose the device to link already.
      assert.equal(await page.getByLabel("Link device").inputValue(), musicKey);
      assert.equal(await page.locator(".device-history-card .device-line").textContent(), `14.9 GB · ${musicRoot} · Current device`);
      await page.screenshot({ path: join(shotsDir, "saved-devices-legacy.png"), fullPage: true });
      await legacySection.getByRole("button", { name: "Link" }).click();
      await legacySection.waitFor({ state: "detached" });

      const card = page.locator(".device-history-card");
      assert.equal(await card.locator(".player-name").textContent(), "Kitchen radio");
      assert.equal(await card.locator(".player-rule").textContent(), "File name order · Last used");
      assert.equal(await card.getByRole("button", { name: "Use rule" }).isDisabled(), false);
      const linked = await storedHistory(page);
      assert.deepEqual(linked.unboundPlayers, []);
      assert.match(linked.devices[0].players[0].id, uuid);
      assert.equal(linked.devices[0].lastPlayerId, linked.devices[0].players[0].id);
      assert.equal(await stored(page, legacyKey), legacy);

      // The legacy key is still there, but it is read only while the history key is absent.
      await page.reload();
      await page.locator("#app").waitFor({ state: "visible" });
      assert.deepEqual((await storedHistory(page)).unboundPlayers, []);
      await openSavedDevices(page);
      assert.equal(await page.locator(".history-legacy").count(), 0);
      assert.equal(await page.locator(".device-history-card .player-name").textContent(), "Kitchen radio");
      await page.screenshot({ path: join(shotsDir, "saved-devices.png"), fullPage: true });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a history changed by another window after it was read is never overwritten, until it is read again", async () => {
    const { page, close } = await pageWithStorage({});
    try {
      assert.equal(await stored(page), null);
      const other = JSON.stringify({ version: 2, devices: [savedDevice(otherDrive)], unboundPlayers: [] });
      await page.evaluate(([key, text]) => localStorage.setItem(key, text), [historyKey, other]);

      await chooseMusic(page);
      const message = page.locator(".message-warning[role=alert]").first();
      await message.waitFor();
      assert.equal(
        await message.locator(".message-text").textContent(),
        "Could not save device history. Changes are kept for this session only: Local records could not be read or were changed in another window. Reload before saving. Existing data was not overwritten.",
      );
      assert.equal(await stored(page), other);

      // Every later save is refused as read-only, naming why.
      await chooseMusic(page);
      assert.match(await message.locator(".message-text").textContent(), /^Could not save device history\. Changes are kept for this session only: Device history is read-only\. Existing data was not overwritten\. Local records could not be read/);
      assert.equal(await stored(page), other);

      await message.getByRole("button", { name: "Read again" }).click();
      await message.waitFor({ state: "detached" });
      await chooseMusic(page);
      const history = await storedHistory(page);
      assert.deepEqual(history.devices.map((device) => device.name), ["MUSIC", "OTHER"]);
    } finally {
      await close();
    }
  });

  it("a stored history that is no JSON is reported and never overwritten; the music can still be arranged", async () => {
    const { page, close } = await pageWithStorage({ [historyKey]: "{broken" });
    try {
      await chooseMusic(page);
      assert.equal(await page.locator(".track-row").count(), 5);
      assert.match(await page.locator(".message-warning[role=alert] .message-text").first().textContent(), /^Could not save device history/);
      await openSavedDevices(page);
      assert.match(
        await page.locator(".message-warning[role=alert] .message-text").first().textContent(),
        /^Could not read device history: .+\. You can still arrange your music\.$/,
      );
      assert.equal(await stored(page), "{broken");
    } finally {
      await close();
    }
  });

  it("fields the page does not know survive a load and a save", async () => {
    const text = JSON.stringify({
      version: 2,
      devices: [
        savedDevice(otherDrive, { extra: { kept: true } }),
        savedDevice(musicDrive, { players: [{ ...carStereo, colour: "red" }], lastPlayerId: carStereo.id }),
      ],
      unboundPlayers: [],
      note: "written by a newer version",
    });
    const { page, close } = await pageWithStorage({ [historyKey]: text });
    try {
      await chooseMusic(page);
      const history = await storedHistory(page);
      assert.equal(history.note, "written by a newer version");
      assert.deepEqual(history.devices.map((device) => device.name), ["MUSIC", "OTHER"]);
      assert.deepEqual(history.devices[0].players, [{ ...carStereo, colour: "red" }]);
      assert.deepEqual(history.devices[1].extra, { kept: true });
    } finally {
      await close();
    }
  });

  it("a device seen at a new mount point keeps its players; a refresh that finds it elsewhere drops it", async () => {
    const text = JSON.stringify({
      version: 2,
      devices: [savedDevice(musicDrive, { lastMount: "/media/velmarine/OLD", players: [carStereo], lastPlayerId: carStereo.id })],
      unboundPlayers: [],
    });
    const { page, close } = await pageWithStorage({ [historyKey]: text });
    try {
      await chooseMusic(page);
      assert.equal(await page.locator(".device-message").textContent(), "Recognized MUSIC. Its saved player rules are available.");
      const [device] = (await storedHistory(page)).devices;
      assert.equal(device.lastMount, musicRoot);
      assert.deepEqual(device.players, [carStereo]);
      assert.notEqual(device.lastSeen, "2026-01-31T08:15:00.000Z");

      await page.evaluate((drive) => {
        window.__answers.list_drives = { value: [{ ...drive, mountPoint: "/media/velmarine/MUSIC2" }] };
      }, musicDrive);
      await openSavedDevices(page);
      assert.equal(await page.locator(".history-current").textContent(), `Current: MUSIC (${musicRoot})`);
      await page.getByRole("button", { name: "Refresh connection" }).click();
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.includes("MUSIC2"));
      assert.equal(
        await page.locator(".device-message").textContent(),
        "The same device is now at /media/velmarine/MUSIC2. Select its destination again to continue. Its saved history is retained.",
      );
      assert.equal(await page.locator(".history-current").count(), 0);
      assert.equal(await page.getByRole("button", { name: "Use rule" }).isDisabled(), true);
    } finally {
      await close();
    }
  });
});

describe("step 2 of the test view and the saved rule", () => {
  it("the heard order gives a rule or says why not, saves a player, and the library uses its rule", async () => {
    const { page, errors, close } = await pageWithStorage({});
    try {
      await chooseMusic(page);
      await page.locator(".tool-menu summary").click();
      await page.getByRole("button", { name: "Test playback order" }).click();
      await page.locator("#diagnostic-target").selectOption(musicRoot);
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent === "Recognized MUSIC.");

      const heard = page.getByLabel("Order heard");
      await heard.fill("1123");
      await page.getByRole("button", { name: "See result" }).click();
      assert.equal(await page.locator(".heard-error").textContent(), "Enter all four numbers in the order heard, using each number (1–4) exactly once.");
      await heard.fill("1243");
      assert.equal(await page.locator(".heard-error").count(), 0);
      await heard.press("Enter");
      assert.equal(
        await page.locator(".diagnosis-result.unknown").textContent(),
        "The rule cannot be determined yet. Turn off shuffle and try again; the player’s cache may also affect the result.",
      );
      await heard.fill("3 1 4 2");
      await heard.press("Enter");
      const result = page.locator(".diagnosis-result");
      assert.equal(await result.locator(".diagnosis-title").textContent(), "Likely playback rule: Write order");
      assert.equal(await result.locator(".diagnosis-advice").textContent(), "Go back to arranging, set the list, copy it to the USB drive, then try it in the player.");

      // A blank name is stored as the default name; the save re-checks the device first.
      await result.getByText("Remember this player").click();
      await page.getByLabel("Player name").fill("   ");
      const before = (await calls(page)).length;
      await result.getByRole("button", { name: "Save", exact: true }).click();
      await result.getByRole("button", { name: "Saved" }).waitFor();
      assert.equal(await result.getByRole("button", { name: "Saved" }).isDisabled(), true);
      assert.deepEqual((await calls(page)).slice(before), [{ command: "identify_device", args: { path: musicRoot } }]);
      const [player] = (await storedHistory(page)).devices[0].players;
      assert.deepEqual({ ...player, id: "", savedAt: "" }, { id: "", name: "My player", rule: "creation", sequence: "3142", savedAt: "" });
      assert.match(player.id, uuid);
      assert.equal(
        await page.locator(".device-message").textContent(),
        "Saved “My player” for MUSIC. This rule applies to this USB drive and player combination.",
      );
      await page.screenshot({ path: join(shotsDir, "test-step-2.png"), fullPage: true });
      // Another order makes the result unsaved again.
      await heard.fill("3142");
      assert.equal(await page.locator(".diagnosis-result").count(), 0);

      // The library offers the player of the identified device; its write-order rule keeps the list as it is.
      await page.getByRole("button", { name: "Back", exact: true }).click();
      await page.locator(".track-row").first().waitFor();
      await page.getByLabel("Sort by").selectOption("track");
      const order = await page.locator(".track-row .track-name").allTextContents();
      const chooser = page.locator(".player-chooser");
      assert.equal((await chooser.locator("summary").textContent()).trim(), "Use the saved player rule");
      await chooser.locator("summary").click();
      await chooser.getByRole("button", { name: "My player (last used)" }).click();
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.startsWith("Applied"));
      assert.equal(await page.locator(".device-message").textContent(), "Applied “My player”: Write order. Test again if you change players.");
      assert.equal(await page.getByLabel("Sort by").inputValue(), "manual");
      assert.deepEqual(await page.locator(".track-row .track-name").allTextContents(), order);
      assert.equal((await chooser.locator("summary").textContent()).trim(), "Use the saved player rule · My player");
      assert.equal(
        await page.locator(".maintenance-rule").textContent(),
        "The selected player uses Write order. Numbered filenames may not change its playback order.",
      );
      await page.screenshot({ path: join(shotsDir, "library-player-rule.png"), fullPage: true });
      await chooser.getByRole("button", { name: "Clear player selection" }).click();
      assert.equal((await chooser.locator("summary").textContent()).trim(), "Use the saved player rule");
      assert.match(await page.locator(".maintenance-rule").textContent(), /^This USB\/player combination is untested/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("what the device parts say stays true", () => {
  const identifiedAt = async (page, path) => (await callsOf(page, "identify_device")).filter((call) => call.args.path === path).length;

  // A copy speaks of its destination only: once that has been dropped, the
  // music folder's drive is not identified in its place.
  it("a destination dropped by a refresh keeps saying why, and nothing is identified in its place", async () => {
    const { page, close } = await pageWithStorage({});
    try {
      await chooseMusic(page);
      await toUsb(page);
      const musicChecks = await identifiedAt(page, musicRoot);
      await page.evaluate(([music, usb]) => {
        window.__answers.list_drives = { value: [music, { ...usb, mountPoint: "/media/velmarine/USB2" }] };
        window.__answers.identify_device = { value: music };
      }, [musicDrive, usbDrive]);
      await page.getByRole("button", { name: "Refresh drives" }).click();
      const said = "The same device is now at /media/velmarine/USB2. Select its destination again to continue. Its saved history is retained.";
      await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, said);
      await page.waitForFunction(() => document.querySelector(".destination-select")?.getAttribute("aria-disabled") !== "true");
      assert.equal(await page.locator(".destination-select").inputValue(), "");
      assert.equal(await identifiedAt(page, musicRoot), musicChecks);
    } finally {
      await close();
    }
  });

  it("a saved rule used after the drive's serial changed keeps saying why, and nothing is identified in its place", async () => {
    const text = JSON.stringify({
      version: 2,
      devices: [savedDevice(usbDrive, { players: [carStereo], lastPlayerId: carStereo.id })],
      unboundPlayers: [],
    });
    const { page, close } = await pageWithStorage({ [historyKey]: text });
    try {
      await chooseMusic(page);
      await toUsb(page);
      const musicChecks = await identifiedAt(page, musicRoot);
      await page.evaluate(([music, usb]) => {
        window.__answers.identify_device = { sequence: [{ value: { ...usb, volumeSerial: "9999-0000" } }, { value: music }] };
      }, [musicDrive, usbDrive]);
      const chooser = page.locator(".player-chooser");
      await chooser.locator("summary").click();
      await chooser.getByRole("button", { name: "Car stereo (last used)" }).click();
      const said =
        "The device was disconnected, its identity changed, or the destination changed. Select the destination device again before continuing. Its previous rules will not be applied.";
      await page.waitForFunction((text) => document.querySelector(".device-message")?.textContent === text, said);
      assert.equal(await page.locator(".destination-select").inputValue(), "");
      assert.equal(await identifiedAt(page, musicRoot), musicChecks);
      assert.equal(await page.locator(".player-chooser").count(), 0);
    } finally {
      await close();
    }
  });

  it("a drive without a volume ID is said once not to be remembered, and the test view and saved devices agree", async () => {
    // The music folder lies on the drive too.
    const bare = { ...usbDrive, volumeId: null };
    const { page, close } = await pageWithStorage({}, { identify_device: { value: bare } });
    try {
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.includes("VELMARINE"));
      await page.locator(".tool-menu summary").click();
      await page.getByRole("button", { name: "Test playback order" }).click();
      await page.locator("#diagnostic-target").selectOption(usbDrive.mountPoint);
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.includes("VELMARINE"));
      assert.equal(
        await page.locator(".device-message").textContent(),
        // The library is in its Organize here mode, whose panel alone says whether filenames can be saved.
        "VELMARINE has no volume ID, so it cannot be remembered, and no saved player rule is applied.",
      );
      const heard = page.getByLabel("Order heard");
      await heard.fill("3142");
      await heard.press("Enter");
      await page.getByText("Remember this player").click();
      assert.equal(await page.locator(".profile-unrememberable").textContent(), "A player rule cannot be saved for VELMARINE: it has no volume ID.");
      assert.equal(await page.getByText("Connect and choose the USB drive to record first.").count(), 0);
      assert.equal(await page.getByRole("button", { name: "Save", exact: true }).isDisabled(), true);
      await page.screenshot({ path: join(shotsDir, "test-view-no-volume-id.png"), fullPage: true });

      await openSavedDevices(page);
      assert.equal(
        await page.locator(".history-unrememberable").textContent(),
        "VELMARINE has no volume ID, so it is not recorded here. Other USB drives are remembered automatically once you choose them.",
      );
      assert.equal(await page.getByText("A USB drive is remembered automatically once you choose it").count(), 0);
    } finally {
      await close();
    }
  });

  it("in the demo the saved devices cannot refresh connections, as they cannot choose a device", async () => {
    const { page, close } = await pageWithStorage({});
    try {
      await page.getByRole("button", { name: "Try the demo" }).click();
      await page.locator(".track-row").first().waitFor();
      await openSavedDevices(page);
      const listed = (await callsOf(page, "list_drives")).length;
      assert.equal(await page.getByRole("button", { name: "Choose device" }).isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "Refresh connection" }).isDisabled(), true);
      await page.getByRole("button", { name: "Refresh connection" }).click({ force: true });
      assert.equal((await callsOf(page, "list_drives")).length, listed);
    } finally {
      await close();
    }
  });
});
