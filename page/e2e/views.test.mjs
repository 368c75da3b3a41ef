// The update dialog, the language menu, the help tooltips and the About
// page in Chromium against the built page, with the recording fake of the
// host: what the page sends, in which order, and what the person sees.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { calls, callsOf, emitUpdate, noticesShown, openPage, startServer, waitForCall } from "./harness.mjs";
import { desktopAnswers, libraryScan, musicDrive, musicRoot, updateState } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const updateCalls = async (page) =>
  (await calls(page)).filter((call) => /update|skip_update/.test(call.command) || (call.args?.event ?? "") === "update-state");
const activeText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
const activeId = (page) => page.evaluate(() => document.activeElement?.id ?? "");

async function loaded(options = {}) {
  const opened = await openPage({ ...options, answers: desktopAnswers(options.answers) });
  await opened.page.goto(`${server.origin}/`);
  await opened.page.locator("#app").waitFor({ state: "visible" });
  return opened;
}

const notes = "Faster scans.\nA clearer test view.";
const offer = (fields = {}) => ({ phase: "available", version: "0.8.0", notes, ...fields });

describe("the update dialog", () => {
  it("checks once at start, opens for an offer, downloads with progress to ready, schedules and cancels, installs with close disabled", async () => {
    const { page, errors, close } = await loaded({ answers: { check_for_updates: { hold: true }, download_update: { hold: true } } });
    try {
      await waitForCall(page, "check_for_updates");
      assert.deepEqual(await callsOf(page, "check_for_updates"), [{ command: "check_for_updates", args: { manual: false } }]);
      await emitUpdate(page, { revision: 2, phase: "checking" });
      await page.evaluate((state) => window.__release("check_for_updates", { value: state }), updateState({ revision: 3, ...offer() }));

      // The offer opens the dialog by itself, with the focus inside it.
      await page.getByRole("dialog", { name: "Version 0.8.0 is available" }).waitFor();
      const dialog = page.locator(".update-dialog");
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("update-dialog")), true);
      assert.equal(await dialog.locator(".update-versions").textContent(), "Current version: 0.7.5");
      assert.equal(await dialog.locator(".update-text").textContent(), "Skipped updates remain available here. Downloads do not start automatically.");
      await dialog.getByText("What’s new").click();
      assert.equal(await dialog.locator(".update-notes").textContent(), notes);
      assert.equal(await page.locator(".tool-main").getAttribute("inert"), "");
      assert.equal(await page.locator(".update-menu-dot").getAttribute("aria-label"), "Update available");

      // Download: no total yet gives the sliding bar, then the bar fills; an older event changes nothing.
      await dialog.getByRole("button", { name: "Download update" }).click();
      await waitForCall(page, "download_update");
      await emitUpdate(page, { revision: 4, ...offer({ phase: "downloading", downloadedBytes: 0 }) });
      const bar = dialog.getByRole("progressbar", { name: "Downloading update…" });
      await bar.waitFor();
      assert.equal(await bar.getAttribute("class"), "progress-track update-indeterminate");
      assert.equal(await bar.getAttribute("aria-valuenow"), null);
      assert.equal(await dialog.locator(".progress-labels").textContent(), "0 B downloaded");
      const sliding = () => dialog.locator(".progress-bar").evaluate((element) => getComputedStyle(element).animationName);
      assert.equal(await sliding(), "slide");
      await page.emulateMedia({ reducedMotion: "reduce" });
      assert.equal(await sliding(), "none");
      await page.emulateMedia({ reducedMotion: "no-preference" });
      await emitUpdate(page, { revision: 6, ...offer({ phase: "downloading", downloadedBytes: 1_048_576, totalBytes: 2_097_152 }) });
      await page.waitForFunction(() => document.querySelector(".update-percent")?.textContent === "50%");
      await emitUpdate(page, { revision: 5, ...offer({ phase: "downloading", downloadedBytes: 10, totalBytes: 2_097_152 }) });
      assert.equal(await dialog.locator(".progress-labels").textContent(), "1.0 MB / 2.0 MB50%");
      assert.equal(await bar.getAttribute("aria-valuenow"), "50");
      assert.equal(await dialog.locator(".progress-bar").evaluate((element) => element.style.width), "50%");
      assert.equal(await dialog.locator(".update-dismiss").textContent(), "Continue using the app");

      const ready = { ...offer({ phase: "ready", downloadedBytes: 2_097_152, totalBytes: 2_097_152 }) };
      await emitUpdate(page, { revision: 7, ...ready });
      await page.evaluate((state) => window.__release("download_update", { value: state }), updateState({ revision: 7, ...ready }));
      await page.getByRole("dialog", { name: "Update ready to install" }).waitFor();
      assert.equal(await page.locator(".update-menu-dot").getAttribute("aria-label"), "Update ready");
      assert.equal(await page.locator(".update-versions").textContent(), "Current version: 0.7.5 · New version: 0.8.0");

      // Install on exit, then cancelled again.
      await page.evaluate((states) => {
        window.__answers.set_update_install_on_exit = { sequence: states.map((value) => ({ value })) };
      }, [updateState({ revision: 8, ...ready, installOnExit: true }), updateState({ revision: 9, ...ready })]);
      await page.getByRole("button", { name: "Install when I close the app" }).click();
      await page.locator(".update-scheduled").waitFor();
      assert.equal(await page.locator(".update-scheduled").textContent(), "The update will install when you close the app.");
      await page.getByRole("button", { name: "Cancel scheduled installation" }).click();
      await page.getByRole("button", { name: "Install when I close the app" }).waitFor();
      assert.deepEqual(
        (await callsOf(page, "set_update_install_on_exit")).map((call) => call.args),
        [{ enabled: true }, { enabled: false }],
      );

      // Install: while the installer starts, nothing closes the dialog and the page is busy.
      await page.evaluate(() => {
        window.__answers.install_update = { hold: true };
      });
      await page.getByRole("button", { name: "Install and restart" }).click();
      await waitForCall(page, "install_update");
      await emitUpdate(page, { revision: 10, ...ready, phase: "installing" });
      await page.getByRole("dialog", { name: "Starting the installer…" }).waitFor();
      assert.equal(await page.locator(".dialog-close").isDisabled(), true);
      assert.equal(await page.locator(".update-actions button").count(), 0);
      await page.keyboard.press("Escape");
      await page.locator(".modal-overlay").click({ position: { x: 5, y: 5 } });
      assert.equal(await page.locator(".update-dialog").count(), 1);
      assert.equal(await page.locator("#language-trigger").isDisabled(), true);

      // The installer did not start: the failure opens as an alert, with the ready buttons back.
      await page.evaluate(() => window.__release("install_update", { error: "installFailed" }));
      await emitUpdate(page, { revision: 11, ...ready, errorCode: "installFailed" });
      await page.getByRole("alert").filter({ hasText: "The installer could not start." }).waitFor();
      // Ready, but the install failed: the heading names it, under the alert symbol, not a check mark.
      assert.equal(await page.locator("#update-title").textContent(), "Could not install the update");
      assert.equal(await page.locator(".update-symbol.failed .lucide-circle-alert-icon").count(), 1);
      assert.equal(await page.locator(".update-symbol .lucide-circle-check-icon").count(), 0);
      await page.getByRole("button", { name: "Decide later" }).click();
      await page.locator(".update-dialog").waitFor({ state: "detached" });
      assert.equal(await activeText(page), "More");
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("shows the busy and notReady refusals, and keeps the focus inside with Tab", async () => {
    const ready = updateState({ phase: "ready", version: "0.8.0", downloadedBytes: 10, totalBytes: 10 });
    const { page, close } = await loaded({
      answers: {
        get_update_state: { value: ready },
        install_update: { error: "busy" },
        set_update_install_on_exit: { error: "notReady" },
      },
    });
    try {
      await waitForCall(page, "get_update_state");
      await page.locator(".tool-menu-trigger").click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByRole("dialog", { name: "Update ready to install" }).waitFor();
      assert.equal((await callsOf(page, "check_for_updates")).length, 0);

      await page.getByRole("button", { name: "Install and restart" }).click();
      await page.getByRole("alert").filter({ hasText: "Finish the current file operation before installing an update." }).waitFor();
      assert.equal(await page.locator("#update-title").textContent(), "Could not install the update");
      await page.getByRole("button", { name: "Install when I close the app" }).click();
      await page.getByRole("alert").filter({ hasText: "Update status is unavailable. Please try again." }).waitFor();
      assert.equal(await page.locator("#update-title").textContent(), "Could not update");

      // Tab from the last control goes to the first, Shift+Tab from the first to the last.
      await page.getByRole("button", { name: "Decide later" }).focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await activeText(page), "Decide later");
      await page.keyboard.press("Escape");
      await page.locator(".update-dialog").waitFor({ state: "detached" });
    } finally {
      await close();
    }
  });

  it("a check that failed is named as such, under the alert symbol", async () => {
    const failed = updateState({ revision: 3, phase: "error", errorCode: "checkFailed" });
    const { page, close } = await loaded({ answers: { check_for_updates: { sequence: [{ value: updateState({ revision: 2, phase: "upToDate" }) }, { value: failed }] } } });
    try {
      await waitForCall(page, "check_for_updates");
      await page.locator(".tool-menu-trigger").click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByRole("dialog", { name: "Could not check for updates" }).waitFor();
      assert.equal(await page.locator(".update-symbol.failed .lucide-circle-alert-icon").count(), 1);
      assert.equal(await page.getByRole("alert").textContent(), "Could not check for updates. Check your connection and try again.");
    } finally {
      await close();
    }
  });

  it("skip closes the dialog and takes the mark away; on the store channel nothing is sent after the state", async () => {
    const { page, close } = await loaded({
      answers: {
        check_for_updates: { value: updateState({ revision: 2, ...offer() }) },
        skip_update: { value: updateState({ revision: 3, ...offer({ skipped: true }) }) },
      },
    });
    try {
      await page.locator(".update-dialog").waitFor();
      await page.getByRole("button", { name: "Skip this version" }).click();
      await page.locator(".update-dialog").waitFor({ state: "detached" });
      assert.equal(await page.locator(".update-menu-dot").count(), 0);
      assert.deepEqual((await callsOf(page, "skip_update")).map((call) => call.args), ["(none)"]);
    } finally {
      await close();
    }

    const store = updateState({ channel: "microsoftStore", phase: "storeManaged" });
    const opened = await loaded({ answers: { get_update_state: { value: store } } });
    try {
      const { page: storePage } = opened;
      await waitForCall(storePage, "get_update_state");
      await storePage.locator(".tool-menu-trigger").click();
      await storePage.getByRole("button", { name: "Check for updates" }).click();
      await storePage.getByRole("dialog").waitFor();
      assert.equal(await storePage.locator(".update-text").textContent(), "Microsoft Store manages updates for this edition. Open Microsoft Store → Library to check for updates.");
      assert.deepEqual(
        (await updateCalls(storePage)).map((call) => call.command),
        ["plugin:event|listen", "get_update_state"],
      );
    } finally {
      await opened.close();
    }
  });
});

describe("the language menu", () => {
  it("opens on the checked item, moves with the arrows, chooses with Enter, closes with Escape and keeps the choice over a reload", async () => {
    const { page, errors, close } = await loaded({
      answers: { "plugin:dialog|open": { value: musicRoot }, scan_library: { hold: true }, identify_device: { value: musicDrive } },
    });
    try {
      const trigger = page.locator("#language-trigger");
      assert.equal(await trigger.getAttribute("aria-label"), "Language / Language");
      await trigger.click();
      const menu = page.getByRole("menu");
      await menu.waitFor();
      assert.equal(await trigger.getAttribute("aria-expanded"), "true");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.code), "en");
      const focused = () => page.evaluate(() => document.activeElement?.dataset.code);
      for (const [key, code] of [["ArrowDown", "zh-CN"], ["ArrowUp", "en"], ["ArrowUp", "fr"], ["ArrowDown", "en"], ["End", "fr"], ["Home", "en"]]) {
        await page.keyboard.press(key);
        assert.equal(await focused(), code, key);
      }
      assert.deepEqual(await menu.locator(".language-english").allTextContents(), [
        "Simplified Chinese", "Traditional Chinese", "Japanese", "Vietnamese", "Thai", "Spanish", "French",
      ]);
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      assert.equal(await activeId(page), "language-trigger");

      // The arrow keys on the button open it too; Enter on an item chooses it.
      await page.keyboard.press("ArrowDown");
      await menu.waitFor();
      for (let step = 0; step < 3; step += 1) await page.keyboard.press("ArrowDown");
      assert.equal(await focused(), "ja");
      await page.keyboard.press("Enter");
      await menu.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
      assert.equal(await activeId(page), "language-trigger");
      assert.equal(await page.locator(".tool-menu-trigger").textContent(), "その他");

      // Opening the More menu closes the language menu.
      await trigger.click();
      await menu.waitFor();
      await page.locator(".tool-menu-trigger").click();
      await menu.waitFor({ state: "detached" });
      await page.keyboard.press("Escape");

      // While a scan runs the menu cannot open.
      await page.locator(".empty-state .button.primary").click();
      await waitForCall(page, "scan_library");
      assert.equal(await trigger.isDisabled(), true);
      await page.evaluate((scan) => window.__release("scan_library", { value: scan }), libraryScan());
      await page.locator(".track-row").first().waitFor();
      assert.equal(await trigger.isDisabled(), false);

      await page.reload();
      await page.locator("#app").waitFor({ state: "visible" });
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
      assert.equal(await page.locator(".tool-menu-trigger").textContent(), "その他");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("the help tooltips", () => {
  it("show on focus and hover, hide on Escape until the pointer or the focus comes back", async () => {
    const { page, close } = await loaded();
    try {
      await page.locator(".tool-menu-trigger").click();
      await page.getByRole("button", { name: "Test playback order" }).click();
      const help = page.locator(".inline-help").first();
      const tooltip = help.locator(".help-tooltip");
      const shown = () => tooltip.evaluate((element) => getComputedStyle(element).visibility === "visible");
      assert.equal(await shown(), false);
      await help.locator(".help-trigger").focus();
      assert.equal(await shown(), true);
      assert.equal(await help.locator(".help-trigger").getAttribute("aria-describedby"), await tooltip.getAttribute("id"));
      await page.keyboard.press("Escape");
      assert.equal(await shown(), false);
      assert.equal(await help.getAttribute("class"), "inline-help dismissed");

      // Focus coming back shows it again; so does the pointer, and it stays while the pointer moves onto the tooltip.
      await page.locator("#diagnostic-target").focus();
      await help.locator(".help-trigger").focus();
      assert.equal(await shown(), true);
      await page.keyboard.press("Escape");
      await page.mouse.move(5, 5);
      await help.locator(".help-trigger").hover();
      assert.equal(await shown(), true);
      const box = await tooltip.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 4, { steps: 6 });
      assert.equal(await shown(), true);
    } finally {
      await close();
    }
  });
});

describe("the About page", () => {
  it("loads the notices only when opened, offers a retry after a failed load, and copies the e-mail address with a toast", async () => {
    const { page, errors, close } = await loaded();
    try {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
      const requested = [];
      const textsRequested = [];
      let refuse = true;
      await page.route(/\/assets\/open-source-notices-[^/]*\.js$/, async (route) => {
        requested.push(route.request().url());
        if (refuse) await route.abort();
        else await route.continue();
      });
      await page.route(/\/assets\/open-source-notice-texts-[^/]*\.js$/, async (route) => {
        textsRequested.push(route.request().url());
        await route.continue();
      });

      await page.locator(".tool-menu-trigger").click();
      await page.getByRole("button", { name: "About us" }).click();
      await page.getByRole("heading", { name: "About us" }).waitFor();
      assert.equal(await activeId(page), "about-page-title");
      assert.equal(await page.locator(".about-version").textContent(), "Version 0.7.5");
      assert.deepEqual(requested, []);

      // A document, and back to the overview.
      await page.getByRole("button", { name: "User Agreement" }).click();
      await page.getByRole("heading", { name: "User Agreement", level: 1 }).waitFor();
      assert.equal(await page.locator("#about-page-title").getAttribute("lang"), "en");
      assert.match(await page.locator(".about-date").textContent(), /^Last updated: /);
      assert.deepEqual(await page.locator(".about-document h2").allTextContents(), [
        "Using USB Velmarine", "Your media and rights", "File operations and recovery", "Playback compatibility", "Questions about this agreement",
      ]);
      await page.getByRole("button", { name: "Back to About us" }).click();
      await page.getByRole("heading", { name: "About us" }).waitFor();

      // The notices: a failed load, then the retry.
      await page.getByRole("button", { name: "Open-source notices" }).click();
      await page.getByRole("alert").filter({ hasText: "Could not load the open-source notices. Please try again." }).waitFor();
      assert.equal(requested.length, 1);
      refuse = false;
      await page.getByRole("button", { name: "Retry" }).click();
      const notices = await noticesShown(page);
      assert.match(await notices.locator("p").first().textContent(), /^This build contains the open-source components listed below\b/);
      assert.deepEqual(await notices.locator("h2").allTextContents(), [
        "Bundled into the page (npm packages)",
        "Shared libraries of the program (Debian packages)",
      ]);
      // Each component is a heading with a closed disclosure; its text is fetched once one is opened.
      const vue = notices.getByRole("button", { name: /^vue 3\.\S+ MIT$/ });
      assert.equal(await vue.getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator(".notice-text").count(), 0);
      assert.deepEqual(textsRequested, []);
      await vue.focus();
      await page.keyboard.press("Enter");
      const text = page.locator(`#${await vue.getAttribute("aria-controls")} .notice-text`);
      await text.waitFor();
      assert.equal(await vue.getAttribute("aria-expanded"), "true");
      assert.match(await text.textContent(), /^The MIT License \(MIT\)\n\nCopyright \(c\) 2018-present, Yuxi \(Evan\) You/);
      assert.equal(await text.getAttribute("tabindex"), "0");
      assert.equal(await page.locator(".notice-text").count(), 1);
      assert.equal(textsRequested.length, 1);
      await page.keyboard.press("Space");
      await text.waitFor({ state: "detached" });
      assert.equal(await vue.getAttribute("aria-expanded"), "false");
      await page.getByRole("button", { name: "Back to About us" }).click();

      // The e-mail address goes to the clipboard, and the toast says so.
      const email = page.locator(".about-email");
      const address = (await email.textContent()).trim();
      assert.equal(await email.getAttribute("aria-label"), `${address}, Copy email address`);
      await email.click();
      await page.locator(".about-toast").waitFor();
      assert.equal(await page.locator(".about-toast-region").textContent(), "Email address copied");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);

      // Back on the overview leaves About; a new About starts on the overview again.
      await page.getByRole("button", { name: "Back", exact: true }).click();
      await page.locator(".about-page").waitFor({ state: "detached" });
      await page.locator(".tool-menu-trigger").click();
      await page.getByRole("button", { name: "About us" }).click();
      await page.locator(".about-panel").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
