// The main road in Chromium against the built page, with the recording
// fake of the host: load, choose and scan a folder, arrange, select, pick
// the destination, copy with progress and the result; then the variants
// (cancel, verification failure, close refused, the test clips).

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { calls, callsOf, openPage, outcomeBox, shotsDir, startServer, toUsb, waitForCall } from "./harness.mjs";
import { copyResult, desktopAnswers, libraryScan, musicAnswers, musicDrive, musicRoot, usbDrive } from "./fixtures.mjs";

// What a write to the USB drive chosen from the list carries of it.
const usbVolume = Object.fromEntries(["volumeId", "volumeSerial", "name", "fileSystem", "totalBytes"].map((key) => [key, usbDrive[key]]));



let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const rowNames = (page) => page.locator(".track-row .track-name").allTextContents();
/** Asserts that the outcome box of `selector` lies inside the viewport and holds the focus. */
async function expectOutcomeShown(page, selector) {
  const shown = await outcomeBox(page, selector);
  assert.ok(shown.inView && shown.focused, `${selector}: ${JSON.stringify(shown)}`);
}

/** Opens the page on a desktop with the USB drive and the music folder, and scans that folder. */
async function scannedPage(options = {}) {
  const opened = await openPage({ ...options, answers: musicAnswers(options.answers) });
  const { page } = opened;
  await page.goto(`${server.origin}/`);
  await page.locator("#app").waitFor({ state: "visible" });
  await page.locator(".empty-state .button.primary").click();
  await page.locator(".track-row").first().waitFor();
  return opened;
}


const progress = (fields) => ({ phase: "copying", completedFiles: 0, totalFiles: 4, copiedBytes: 0, totalBytes: 16_000_000, currentFile: "", ...fields });

describe("the main road in Chromium", () => {
  it("load, scan, arrange, select, copy with progress and the result", async () => {
    const { page, errors, close } = await openPage({
      answers: desktopAnswers({
        "plugin:dialog|open": { value: musicRoot },
        scan_library: { hold: true },
        get_maintenance_status: { hold: true },
        identify_device: { value: musicDrive },
      }),
    });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator("#app").waitFor({ state: "visible" });
      await waitForCall(page, "check_for_updates");
      await waitForCall(page, "plugin:event|listen", 2);
      // A refused close is heard once the page is on screen: the host tells it until then.
      assert.deepEqual((await calls(page)).slice(0, 7), [
        { command: "list_drives", args: "(none)" },
        { command: "plugin:event|listen", args: { event: "update-state" } },
        { command: "get_operation_state", args: "(none)" },
        { command: "get_update_state", args: "(none)" },
        { command: "check_for_updates", args: { manual: false } },
        { command: "frontend_ready", args: "(none)" },
        { command: "plugin:event|listen", args: { event: "operation-close-blocked" } },
      ]);

      // Choose the folder: the picker, then the scan and the status together, and the device.
      await page.getByRole("button", { name: "Choose USB or music folder" }).click();
      await waitForCall(page, "identify_device");
      const sent = (await calls(page)).slice(7);
      assert.deepEqual(sent.slice(0, 3), [
        { command: "plugin:dialog|open", args: { directory: true, multiple: false, title: "Choose USB or music folder" } },
        { command: "scan_library", args: { path: musicRoot } },
        { command: "get_maintenance_status", args: { sourceRoot: musicRoot } },
      ]);
      assert.deepEqual(sent[3], { command: "identify_device", args: { path: musicRoot } });
      const card = page.locator(".scan-status");
      assert.equal(await card.locator("h2").textContent(), "Reading music…");
      assert.equal(await card.locator(".scan-path").textContent(), musicRoot);
      await page.waitForFunction(() => document.querySelector(".scan-status")?.textContent?.includes("1 seconds elapsed"));
      assert.equal(await page.locator(".source-change").textContent(), "Reading…");
      await page.evaluate((scan) => {
        window.__release("scan_library", { value: scan });
        window.__release("get_maintenance_status", { value: { state: "none", canRestore: false, recordPath: null } });
      }, libraryScan());
      await page.locator(".track-row").first().waitFor();
      assert.deepEqual(await rowNames(page), ["a-morning.mp3", "b-river.mp3", "c-harbour.mp3", "d-evening.flac", "e-night.mp3"]);
      assert.equal(await page.locator(".source-count").textContent(), "5 tracks · 39.1 MB");
      assert.equal(await page.locator(".device-message").textContent(), "Recognized MUSIC.");

      // Sort by track number, then drag the last row to the top.
      await page.getByLabel("Sort by").selectOption("track");
      assert.deepEqual(await rowNames(page), ["c-harbour.mp3", "b-river.mp3", "a-morning.mp3", "e-night.mp3", "d-evening.flac"]);
      await page.screenshot({ path: join(shotsDir, "library-view.png") });
      // Not every row is in view above the maintain panel: the drag starts on
      // the handle before the list scrolls back to the first row.
      const handle = page.getByRole("button", { name: "Drag d-evening.flac to reorder" });
      await handle.hover();
      await page.mouse.down();
      const grip = await handle.boundingBox();
      await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2 - 10, { steps: 2 });
      await page.locator(".track-row").first().hover();
      await page.mouse.up();
      assert.deepEqual(await rowNames(page), ["d-evening.flac", "c-harbour.mp3", "b-river.mp3", "a-morning.mp3", "e-night.mp3"]);
      assert.equal(await page.getByLabel("Sort by").inputValue(), "manual");

      // A typed position, with its notice; then an arrow move, which keeps the focus on the row.
      const field = page.getByLabel("New position for e-night.mp3");
      await field.fill("2");
      await field.press("Enter");
      assert.deepEqual(await rowNames(page), ["d-evening.flac", "e-night.mp3", "c-harbour.mp3", "b-river.mp3", "a-morning.mp3"]);
      const guidance = page.locator("#order-guidance");
      assert.equal(await guidance.textContent(), "Moved to position 2. Other tracks shifted automatically.");
      assert.equal(await guidance.getAttribute("class"), "order-guidance marked");
      // A position that does not exist is refused, and said as the error it is.
      await field.fill("9");
      await field.press("Enter");
      assert.equal(await guidance.textContent(), "Enter a whole-number position from 1 to 5.");
      assert.equal(await guidance.getAttribute("class"), "order-guidance refused");
      assert.deepEqual(
        await guidance.evaluate((element) => [getComputedStyle(element).color, getComputedStyle(element).fontWeight]),
        ["rgb(160, 60, 40)", "400"],
      );
      assert.equal(await field.inputValue(), "2");
      await page.getByRole("button", { name: "Move a-morning.mp3 up" }).click();
      assert.deepEqual(await rowNames(page), ["d-evening.flac", "e-night.mp3", "c-harbour.mp3", "a-morning.mp3", "b-river.mp3"]);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Move a-morning.mp3 up");

      // Search: shown / total.
      await page.getByRole("searchbox", { name: "Search songs" }).fill("RIVER");
      assert.equal(await page.locator(".source-count").textContent(), "1 / 5 tracks · 39.1 MB");
      assert.deepEqual(await rowNames(page), ["b-river.mp3"]);
      await page.getByRole("button", { name: "Clear search", exact: true }).click();

      // Copy elsewhere: untick a track, pick the drive, name the folder.
      await toUsb(page);
      await page.getByLabel("Select c-harbour.mp3").uncheck();
      assert.equal(await page.locator(".selection-status").textContent(), "Selected 4 / 5 · 35.3 MB");
      await page.getByText("Folder name and other settings").click();
      await page.getByLabel("New subfolder (optional)").fill("Mix");
      assert.equal(
        await page.locator(".example-name").textContent(),
        "Example: 000001_JVX_d-evening.flac. Original files and music tags stay unchanged.",
      );
      assert.equal(await page.locator(".copy-destination").textContent(), "Will create: /media/velmarine/USB/Mix");

      // Copy: the re-check, the progress subscription, the drives read again (the destination was chosen
      // from their list), then prepare_usb with the selected tracks in list order.
      await page.evaluate(() => {
        window.__answers.prepare_usb = { hold: true };
      });
      const before = (await calls(page)).length;
      await page.getByRole("button", { name: "Copy 4 selected" }).click();
      await waitForCall(page, "prepare_usb");
      assert.deepEqual((await calls(page)).slice(before), [
        { command: "identify_device", args: { path: usbDrive.mountPoint } },
        { command: "plugin:event|listen", args: { event: "prepare-progress" } },
        { command: "list_drives", args: "(none)" },
        {
          command: "prepare_usb",
          args: {
            request: {
              sourceRoot: musicRoot,
              targetPath: usbDrive.mountPoint,
              folderName: "Mix",
              trackPaths: ["d-evening.flac", "e-night.mp3", "a-morning.mp3", "Album/b-river.mp3"].map((path) => `${musicRoot}/${path}`),
              numberedNames: true,
              // The drive chosen from the list, as the page last read it.
              targetVolume: usbVolume,
            },
          },
        },
      ]);
      const overlay = page.locator(".operation-panel");
      assert.equal(await overlay.locator("#operation-title").textContent(), "Copying music…");
      assert.equal(await overlay.locator(".operation-file").textContent(), "Checking the destination. Do not remove the USB drive.");
      assert.equal(await overlay.locator(".operation-count").textContent(), "0 / 4 files");
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("operation-panel")), true);
      assert.equal(await page.locator(".tool-main").getAttribute("inert"), "");

      // The percent counts bytes: half of the first file moves it before any file is verified.
      await page.evaluate((payload) => window.__emit("prepare-progress", payload), progress({ copiedBytes: 2_000_000, currentFile: "/media/velmarine/USB/Mix/000001_JVX_d-evening.flac" }));
      await page.waitForFunction(() => document.querySelector(".operation-percent")?.textContent === "12%");
      assert.equal(await overlay.locator(".operation-count").textContent(), "0 / 4 files");
      await page.evaluate((payload) => window.__emit("prepare-progress", payload), progress({ completedFiles: 1, copiedBytes: 4_000_000, currentFile: "/media/velmarine/USB/Mix/000002_JVX_e-night.mp3" }));
      await page.waitForFunction(() => document.querySelector(".operation-count")?.textContent === "1 / 4 files");
      assert.equal(await overlay.locator(".operation-file").textContent(), "/media/velmarine/USB/Mix/000002_JVX_e-night.mp3");
      assert.equal(await overlay.locator(".operation-percent").textContent(), "25%");
      assert.equal(await page.locator(".progress-bar").evaluate((bar) => bar.style.width), "25%");
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(shotsDir, "operation-overlay.png") });
      await page.evaluate((payload) => window.__emit("prepare-progress", payload), progress({ phase: "verifying", completedFiles: 3, copiedBytes: 12_000_000, currentFile: "x.mp3" }));
      await page.waitForFunction(() => document.querySelector("#operation-title")?.textContent === "Verifying files…");
      assert.equal(await overlay.locator(".operation-percent").textContent(), "75%");

      // The copy used space on the drive: after it the drives are read again.
      await page.evaluate((drive) => {
        window.__answers.list_drives = { value: [drive] };
      }, { ...usbDrive, availableBytes: 10 * 1024 * 1024 });
      const listed = (await callsOf(page, "list_drives")).length;
      await page.evaluate((result) => window.__release("prepare_usb", { value: result }), copyResult(`${usbDrive.mountPoint}/Mix`, 4));
      await expectOutcomeShown(page, ".copy-result");
      assert.equal(await page.locator(".operation-overlay").count(), 0);
      assert.equal(await page.locator(".copy-result .result-title").textContent(), "4 tracks copied and verified");
      assert.equal(await page.locator(".copy-result .result-path").first().textContent(), "/media/velmarine/USB/Mix");
      await page.screenshot({ path: join(shotsDir, "copy-result.png"), fullPage: true });

      // "Mix" is taken now: the next copy is offered a new folder.
      assert.equal(await page.getByLabel("New subfolder (optional)").inputValue(), "Mix 2");
      assert.equal(await page.locator(".copy-destination").textContent(), "Will create: /media/velmarine/USB/Mix 2");
      // The drive's free space as it is now: beside the verified copy that
      // is a note about copying again, not an alert, and the button is off.
      await waitForCall(page, "list_drives", listed + 1);
      const again = page.locator(".copy-space-short.again");
      await again.waitFor();
      assert.match(await again.textContent(), /^Not enough free space left to copy these songs again\. Needed: /);
      assert.equal(await again.getAttribute("role"), null);
      assert.equal(await page.getByText("Not enough space. Choose a USB drive with more free space.").count(), 0);
      assert.match(await page.locator(".destination-select option:checked").textContent(), /10\.0 MB/);
      assert.equal(await page.locator(".copy-action").isDisabled(), true);
      // Opening the destination list reads the drives again; the destination stays chosen.
      await page.evaluate((drive) => {
        window.__answers.list_drives = { value: [drive] };
      }, usbDrive);
      await page.locator(".destination-select").click();
      await waitForCall(page, "list_drives", listed + 2);
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector(".copy-action")?.disabled);
      assert.equal(await page.locator(".destination-select").inputValue(), usbDrive.mountPoint);

      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("cancel sends one cancel_operation without arguments and shows the failure in the chosen language", async () => {
    const { page, close } = await scannedPage({ locale: "fr", answers: { prepare_usb: { hold: true } } });
    try {
      await toUsb(page);
      await page.locator(".copy-action").click();
      await waitForCall(page, "prepare_usb");
      const cancel = page.locator(".operation-cancel");
      await cancel.click();
      await page.waitForFunction(() => document.querySelector(".operation-cancel")?.disabled === true);
      assert.equal(await cancel.textContent(), "Arrêt en cours…");
      assert.equal(await page.locator("#operation-title").textContent(), "Arrêt en cours…");
      assert.deepEqual(await callsOf(page, "cancel_operation"), [{ command: "cancel_operation", args: "(none)" }]);
      await page.evaluate(() => window.__release("prepare_usb", { error: "操作已取消。" }));
      // Stopped as asked: a neutral box, no failure and no call to try again.
      await expectOutcomeShown(page, ".operation-stopped");
      assert.equal(await page.locator(".operation-stopped .message-title").textContent(), "Arrêté à votre demande");
      assert.equal(await page.locator(".operation-stopped .message-detail").textContent(), "L’opération a été annulée.");
      assert.equal(await page.locator(".message-error").count(), 0);
      assert.deepEqual(await callsOf(page, "cancel_operation"), [{ command: "cancel_operation", args: "(none)" }]);
      assert.equal(await page.locator(".copy-result").count(), 0);
    } finally {
      await close();
    }
  });

  it("a cancel that found no running copy is sent once more when the copy's progress arrives", async () => {
    const { page, close } = await scannedPage({ answers: { prepare_usb: { hold: true } } });
    try {
      await toUsb(page);
      await page.locator(".copy-action").click();
      await waitForCall(page, "prepare_usb");
      await page.locator(".operation-cancel").click();
      for (const completedFiles of [0, 1]) {
        await page.evaluate((payload) => window.__emit("prepare-progress", payload), progress({ completedFiles }));
      }
      await waitForCall(page, "cancel_operation", 2);
      await page.waitForTimeout(200);
      assert.deepEqual(await callsOf(page, "cancel_operation"), [
        { command: "cancel_operation", args: "(none)" },
        { command: "cancel_operation", args: "(none)" },
      ]);
      await page.evaluate(() => window.__release("prepare_usb", { error: { message: "操作已取消。未完成目录已保留：/media/velmarine/USB", folder: "/media/velmarine/USB" } }));
      // The last progress said one file was verified before the stop.
      await expectOutcomeShown(page, ".operation-stopped");
      assert.equal(
        await page.locator(".operation-stopped .message-detail").innerText(),
        "1 file was written and verified.\nThe operation was cancelled. What was written so far has been kept: /media/velmarine/USB",
      );
    } finally {
      await close();
    }
  });

  it("a reply with verified false is shown as a failure, and a refused close inside the overlay", async () => {
    const { page, close } = await scannedPage({ answers: { prepare_usb: { hold: true } } });
    try {
      await toUsb(page);
      await page.locator(".copy-action").click();
      await waitForCall(page, "prepare_usb");
      await page.evaluate(() => window.__emit("operation-close-blocked", null));
      const notice = page.locator(".operation-notice");
      await notice.waitFor();
      assert.equal(
        await notice.textContent(),
        "A file operation is in progress. Wait for it to finish, or select “Cancel” and wait for it to stop before closing the app.",
      );
      await page.screenshot({ path: join(shotsDir, "operation-close-blocked.png") });
      await page.evaluate((result) => window.__release("prepare_usb", { value: result }), copyResult("\\\\?\\E:\\Mix", 5, { verified: false }));
      await expectOutcomeShown(page, ".message-error");
      // The refused close was about the copy, which has ended.
      assert.equal(await page.getByText("A file operation is in progress.").count(), 0);
      assert.equal(await page.locator(".message-error .message-title").textContent(), "Not completed. Check and try again.");
      assert.equal(await page.locator(".message-error .message-detail").textContent(), "Verification failed. This copy is not complete. Please check E:\\Mix");
      assert.equal(await page.locator(".copy-result").count(), 0);
      await page.getByRole("button", { name: "Dismiss error" }).click();
      assert.equal(await page.locator(".message-error").count(), 0);
    } finally {
      await close();
    }
  });

  it("a page loaded again while its copy runs comes back arranged as it was, with the copy's progress and then its outcome", async () => {
    const { page, errors, close } = await scannedPage({ answers: { prepare_usb: { hold: true } } });
    try {
      await page.getByRole("button", { name: "Move e-night.mp3 up" }).click();
      await toUsb(page);
      await page.getByLabel("Select c-harbour.mp3").uncheck();
      await page.getByText("Folder name and other settings").click();
      await page.getByLabel("New subfolder (optional)").fill("Mix");
      const arranged = await rowNames(page);
      await page.locator(".copy-action").click();
      await waitForCall(page, "prepare_usb");

      // The document ends while native code copies; the one loaded next is told of the copy and waits for its reply.
      const running = { kind: "prepare", requestId: null, progress: progress({ completedFiles: 1, copiedBytes: 4_000_000, currentFile: "/media/velmarine/USB/Mix/000002_JVX_e-night.mp3" }) };
      await page.context().addInitScript((write) => {
        window.__answers.get_operation_state = { value: write };
        window.__answers.await_operation = { hold: true };
      }, running);
      await page.reload();
      await waitForCall(page, "await_operation");
      const overlay = page.locator(".operation-panel");
      await overlay.waitFor();
      assert.equal(await overlay.locator("#operation-title").textContent(), "Copying music…");
      assert.equal(await overlay.locator(".operation-count").textContent(), "1 / 4 files");
      assert.equal(await overlay.locator(".operation-percent").textContent(), "25%");
      assert.deepEqual(await rowNames(page), arranged);
      assert.equal(await page.locator(".selection-status").textContent(), "Selected 4 / 5 · 35.3 MB");
      assert.equal(await page.locator(".copy-destination").textContent(), "Will create: /media/velmarine/USB/Mix");
      assert.deepEqual((await calls(page)).filter((call) => ["scan_library", "prepare_usb", "await_operation"].includes(call.command)), [
        { command: "scan_library", args: { path: musicRoot } },
        { command: "await_operation", args: "(none)" },
      ]);
      // A refused close is told in the overlay, as the first page told it.
      await page.evaluate(() => window.__emit("operation-close-blocked", null));
      await page.locator(".operation-notice").waitFor();
      await page.screenshot({ path: join(shotsDir, "copy-after-reload.png") });

      await page.evaluate((result) => window.__release("await_operation", { value: result }), copyResult(`${usbDrive.mountPoint}/Mix`, 4));
      await expectOutcomeShown(page, ".copy-result");
      assert.equal(await page.locator(".copy-result .result-title").textContent(), "4 tracks copied and verified");
      assert.equal(await page.getByText("A file operation is in progress.").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a copy or test-clip run started by a direct call, with nothing of the page kept, shows its progress and then its outcome", async () => {
    for (const [kind, box, title] of [
      ["prepare", ".copy-result", "4 tracks copied and verified"],
      ["diagnose", ".test-result", "4 test tracks written and verified"],
    ]) {
      const running = { kind, requestId: null, progress: progress({ completedFiles: 2, copiedBytes: 8_000_000, currentFile: "/media/velmarine/USB/Mix/03.mp3" }) };
      const { page, errors, close } = await openPage({
        answers: desktopAnswers({ get_operation_state: { value: running }, await_operation: { hold: true } }),
      });
      try {
        await page.goto(`${server.origin}/`);
        await waitForCall(page, "await_operation");
        await page.locator(".operation-panel").waitFor();
        assert.equal(await page.locator(".operation-count").textContent(), "2 / 4 files");
        await page.evaluate((result) => window.__release("await_operation", { value: result }), copyResult(`${usbDrive.mountPoint}/Mix`, 4));
        await expectOutcomeShown(page, box);
        assert.equal(await page.locator(`${box} .result-title`).textContent(), title);
        assert.equal(await page.locator(`${box} .result-path`).first().textContent(), "/media/velmarine/USB/Mix");
        await page.screenshot({ path: join(shotsDir, `direct-${kind}-outcome.png`) });
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    }
  });

  it("at 860x600 a failed copy's error comes into view with the focus, and goes when another folder is chosen", async () => {
    const other = "/media/velmarine/OTHER";
    const { page, close } = await scannedPage({
      viewport: { width: 860, height: 600 },
      answers: {
        prepare_usb: { error: { message: "目标已存在，不会覆盖：/media/velmarine/USB/Mix。请换一个新文件夹名称。", folder: "/media/velmarine/USB/Mix" } },
      },
    });
    try {
      await toUsb(page);
      await page.getByText("Folder name and other settings").click();
      await page.getByLabel("New subfolder (optional)").fill("Mix");
      await page.locator(".copy-action").scrollIntoViewIfNeeded();
      await page.locator(".copy-action").click();
      await expectOutcomeShown(page, ".message-error");
      await page.screenshot({ path: join(shotsDir, "copy-failed-860.png") });

      await page.evaluate(([root, scan]) => {
        window.__answers["plugin:dialog|open"] = { value: root };
        window.__answers.scan_library = { value: scan };
      }, [other, { rootPath: other, tracks: [], skippedMetadata: 0, warnings: [] }]);
      await page.locator(".source-change").click();
      await page.getByText("This folder has no usable audio files").waitFor();
      assert.equal(await page.locator(".message-error").count(), 0);
      // Nor does it come back in the other mode of the library.
      await page.locator(".organize-modes button").nth(0).click();
      await page.locator(".organize-modes button").nth(1).click();
      assert.equal(await page.locator(".message-error").count(), 0);
    } finally {
      await close();
    }
  });

  it("writes the test clips at the drive root and into a new folder", async () => {
    const { page, close } = await scannedPage({
      answers: {
        create_diagnostic_at_root: { value: copyResult(usbDrive.mountPoint, 4) },
        create_diagnostic: { value: copyResult(`${usbDrive.mountPoint}/Tones`, 4) },
      },
    });
    try {
      await page.evaluate((drive) => {
        window.__answers.identify_device = { value: drive };
      }, usbDrive);
      await page.locator(".tool-menu summary").click();
      await page.getByRole("button", { name: "Test playback order" }).click();
      await page.locator("#diagnostic-target").selectOption(usbDrive.mountPoint);
      await page.waitForFunction(() => document.querySelector(".device-message")?.textContent === "Recognized VELMARINE.");
      assert.equal(await page.locator(".copy-destination").textContent(), `Write to: ${usbDrive.mountPoint}`);
      await page.getByRole("button", { name: "Create 4 test tracks" }).click();
      await page.locator(".test-result").waitFor();
      assert.deepEqual((await callsOf(page, "create_diagnostic_at_root")).map((call) => call.args), [{ targetPath: usbDrive.mountPoint, targetVolume: usbVolume }]);
      await page.screenshot({ path: join(shotsDir, "test-view.png"), fullPage: true });

      await page.getByRole("radio", { name: "New folder" }).check();
      assert.equal(await page.locator(".test-result").count(), 0);
      const name = page.getByLabel("Test folder name");
      await name.fill("Tones.");
      assert.equal(await page.locator(".form-panel .field-error").textContent(), "The folder name cannot end with a space or a period.");
      assert.equal(await page.getByRole("button", { name: "Create 4 test tracks" }).isDisabled(), true);
      await name.fill("Tones");
      assert.equal(await page.locator(".copy-destination").textContent(), `Write to: ${usbDrive.mountPoint}/Tones`);
      await page.getByRole("button", { name: "Create 4 test tracks" }).click();
      await page.locator(".test-result").waitFor();
      assert.deepEqual((await callsOf(page, "create_diagnostic")).map((call) => call.args), [
        { targetPath: usbDrive.mountPoint, folderName: "Tones", targetVolume: usbVolume },
      ]);
      assert.equal(await page.locator(".test-result .result-path").textContent(), `${usbDrive.mountPoint}/Tones`);
      await page.getByRole("button", { name: "Back", exact: true }).click();
      await page.locator(".track-row").first().waitFor();
    } finally {
      await close();
    }
  });

  it("a long list renders only the rows in view and keeps positions, moves, drags and the focus", async () => {
    const { page, close } = await openPage({ answers: desktopAnswers({ "plugin:dialog|open": { value: musicRoot }, identify_device: { value: musicDrive } }) });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator("#app").waitFor({ state: "visible" });
      await page.evaluate((root) => {
        const tracks = Array.from({ length: 2000 }, (_, i) => {
          const fileName = `${String(i + 1).padStart(4, "0")} song.mp3`;
          return { id: i.toString(16).padStart(64, "0"), path: `${root}/${fileName}`, relativePath: fileName, fileName, extension: "mp3", sizeBytes: 1000, title: null, artist: null, album: null, trackNumber: null, discNumber: null, durationSeconds: 60 };
        });
        window.__answers.scan_library = { value: { rootPath: root, tracks, skippedMetadata: 0, warnings: [] } };
      }, musicRoot);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      const rendered = () => page.locator(".track-row").count();
      assert.ok((await rendered()) < 60, `${await rendered()} rows in the DOM`);
      const wrap = page.locator(".track-table-wrap");

      // The end of the list, with its positions.
      await wrap.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
      });
      const last = page.locator(".track-row").last();
      await page.waitForFunction(() => document.querySelector(".track-row:last-child .track-name")?.textContent === "2000 song.mp3");
      assert.equal(await last.locator(".position-input").inputValue(), "2000");
      assert.ok((await rendered()) < 60);

      // A keyboard move (Alt+Up, here from the row's arrow button) keeps the
      // focus on the moved row, also once it is scrolled out of view.
      const focusedTrack = () => page.evaluate(() => document.activeElement?.closest("tr.track-row")?.querySelector(".track-name")?.textContent);
      await page.getByRole("button", { name: "Move 2000 song.mp3 up" }).focus();
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.querySelector('[aria-label="New position for 2000 song.mp3"]')?.value === "1999");
      assert.equal(await focusedTrack(), "2000 song.mp3");
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.querySelector('[aria-label="New position for 2000 song.mp3"]')?.value === "1998");
      await wrap.evaluate((element) => {
        element.scrollTop = 0;
      });
      await page.waitForFunction(() => document.querySelector(".track-row .track-name")?.textContent === "0001 song.mp3");
      assert.equal(await focusedTrack(), "2000 song.mp3");
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.querySelector('[aria-label="New position for 2000 song.mp3"]')?.value === "1997");

      // The moved row is brought back into view.
      await page.waitForFunction(() => document.querySelector(".track-row .track-name")?.textContent !== "0001 song.mp3");

      // A drag held near the bottom edge scrolls the list, then drops further down.
      await wrap.evaluate((element) => {
        element.scrollTop = 0;
      });
      await page.waitForFunction(() => document.querySelector(".track-row .track-name")?.textContent === "0001 song.mp3");
      const handle = page.getByRole("button", { name: "Drag 0002 song.mp3 to reorder" });
      const box = await wrap.boundingBox();
      const start = await handle.boundingBox();
      await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
      await page.mouse.down();
      for (let step = 0; step < 30; step += 1) {
        await page.mouse.move(box.x + box.width / 2, box.y + box.height - 20 - (step % 2));
      }
      const scrolled = await wrap.evaluate((element) => element.scrollTop);
      assert.ok(scrolled > 0, `scrolled by ${scrolled}`);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector(".track-row.dragging") === null);
      assert.equal(await page.getByLabel("Sort by").inputValue(), "manual");
      const position = Number(await page.getByLabel("New position for 0002 song.mp3").inputValue());
      assert.ok(position > 2, `dropped at ${position}`);
    } finally {
      await close();
    }
  });

  it("a file dropped from elsewhere is never opened by the page", async () => {
    const { page, close } = await scannedPage();
    try {
      const outcome = await page.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["x"], "song.mp3", { type: "audio/mpeg" }));
        const target = document.querySelector(".track-row");
        const over = new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: transfer });
        const drop = new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer });
        target.dispatchEvent(over);
        target.dispatchEvent(drop);
        return { over: over.defaultPrevented, drop: drop.defaultPrevented, dropEffect: transfer.dropEffect };
      });
      assert.deepEqual(outcome, { over: true, drop: true, dropEffect: "none" });
      assert.deepEqual(await rowNames(page), ["a-morning.mp3", "b-river.mp3", "c-harbour.mp3", "d-evening.flac", "e-night.mp3"]);
    } finally {
      await close();
    }
  });
});
