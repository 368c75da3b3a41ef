// Every view in English, Simplified Chinese, Japanese and Thai at the
// narrowest and the widest layout: a screenshot of each (kept under
// build/e2e/looks), and in the same run the checks that no text runs out
// of its box, that no character lacks a glyph, and that axe-core finds
// nothing serious or critical.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { emitUpdate, openPage, shotsDir, startServer, toUsb } from "./harness.mjs";
import { copyResult, desktopAnswers, libraryScan, musicDrive, musicRoot, usbDrive } from "./fixtures.mjs";
import { accessibilityFindings, missingGlyphs, overflowProblems } from "./page-checks.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const looksDir = join(shotsDir, "looks");
mkdirSync(looksDir, { recursive: true });

const layouts = [
  { name: "narrow", viewport: { width: 320, height: 640 } },
  { name: "wide", viewport: { width: 1280, height: 800 } },
];
const locales = ["en", "zh-CN", "ja", "th"];

const notes = "Faster scans of large folders.\nThe test view explains each play rule.\n\nFixed: a long folder name no longer hides the copy button.";

/** Opens the tools menu and picks its item number `index` (0: test, 1: saved devices, 2: help, 3: updates, 4: About). */
async function fromMenu(page, index) {
  await page.locator(".tool-menu-trigger").click();
  await page.locator(".menu-items .menu-item").nth(index).click();
}

/**
 * Walks a page through its views, calling `look(name)` on each. Texts are
 * never used to find controls, so the walk is the same in every language.
 */
async function walkViews(page, look) {
  await page.goto(`${server.origin}/`);
  await page.locator("#app").waitFor({ state: "visible" });
  await page.locator(".empty-state .button.primary").waitFor();
  await look("library-empty");

  await page.locator(".empty-state .button.primary").click();
  await page.locator(".track-row").first().waitFor();
  await look("library-list");

  await toUsb(page);
  await page.locator(".advanced-options > summary").click();
  await look("library-copy");

  await page.locator(".language-trigger").click();
  await page.locator(".language-options").waitFor();
  await look("language-menu");
  await page.keyboard.press("Escape");

  await page.evaluate(() => {
    window.__answers.prepare_usb = { hold: true };
  });
  await page.locator(".copy-action").click();
  await page.locator(".operation-panel").waitFor();
  await page.evaluate(() =>
    window.__emit("prepare-progress", {
      phase: "copying",
      completedFiles: 2,
      totalFiles: 5,
      copiedBytes: 16_400_000,
      totalBytes: 41_000_000,
      currentFile: "/media/velmarine/USB/000003_JVX_c-harbour.mp3",
    }),
  );
  await page.waitForFunction(() => document.querySelector(".operation-percent")?.textContent === "40%");
  await look("copy-progress");
  await page.evaluate((result) => window.__release("prepare_usb", { value: result }), copyResult(usbDrive.mountPoint, 5));
  await page.locator(".copy-result").waitFor();
  await look("copy-result");

  await fromMenu(page, 0);
  await page.locator(".diagnostic-view").waitFor();
  await look("test");

  await fromMenu(page, 1);
  await look("saved-devices");

  await fromMenu(page, 2);
  await page.locator("#help-page-title").waitFor();
  await look("help");

  await fromMenu(page, 4);
  await page.locator(".about-panel").waitFor();
  await look("about");
  await page.locator(".about-link").nth(1).click();
  await page.locator(".about-document").waitFor();
  await look("about-privacy");
  await page.locator(".about-top .icon-button").click();
  await page.locator(".about-link").nth(2).click();
  await page.locator(".about-notices").waitFor();
  await look("about-notices");

  await page.locator(".tool-brand").click();
  await emitUpdate(page, { revision: 5, phase: "available", version: "0.8.0", notes });
  await page.locator(".update-dialog").waitFor();
  await page.locator(".update-notes-section > summary").click();
  await look("update-available");
  await emitUpdate(page, { revision: 6, phase: "downloading", version: "0.8.0", notes, downloadedBytes: 9_400_000, totalBytes: 23_800_000 });
  await page.locator(".update-progress").waitFor();
  await look("update-downloading");
  await emitUpdate(page, { revision: 7, phase: "ready", version: "0.8.0", notes, downloadedBytes: 23_800_000, totalBytes: 23_800_000, installOnExit: true });
  await page.locator(".update-scheduled").waitFor();
  await look("update-ready");
  await emitUpdate(page, { revision: 8, phase: "ready", version: "0.8.0", notes, downloadedBytes: 23_800_000, totalBytes: 23_800_000, errorCode: "installFailed" });
  await page.locator(".update-error").waitFor();
  await look("update-failed");
}

describe("every view in four languages, narrow and wide", () => {
  for (const locale of locales) {
    for (const layout of layouts) {
      it(`${locale}, ${layout.name}: nothing runs out of its box, no glyph is missing, axe finds nothing serious`, async () => {
        const { page, errors, close } = await openPage({
          locale,
          viewport: layout.viewport,
          answers: desktopAnswers({
            "plugin:dialog|open": { value: musicRoot },
            scan_library: { value: libraryScan() },
            identify_device: { value: musicDrive },
          }),
        });
        const problems = [];
        try {
          await walkViews(page, async (view) => {
            // Let transitions and the focus settle before the picture is taken.
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
            // A dialog covers the window, not the whole page: its picture is the window.
            const fullPage = !view.startsWith("update-") && view !== "copy-progress";
            await page.screenshot({ path: join(looksDir, `${view}-${locale}-${layout.name}.png`), fullPage, animations: "disabled" });
            for (const problem of await overflowProblems(page)) problems.push(`${view}: ${problem}`);
            for (const glyph of await missingGlyphs(page)) problems.push(`${view}: no glyph for ${glyph}`);
            for (const finding of await accessibilityFindings(page)) problems.push(`${view}: ${finding}`);
          });
          assert.deepEqual(problems, []);
          assert.deepEqual(await page.evaluate(() => window.__violations), []);
          assert.deepEqual(errors, []);
        } finally {
          await close();
        }
      });
    }
  }
});

describe("the layout rules of the style sheets", () => {
  it("an 860 window shows the one-column test view with 16px sides; at 1280 the header lines up with the content; fonts by language", async () => {
    const { page, close } = await openPage({ viewport: { width: 860, height: 700 }, answers: desktopAnswers() });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator("#app").waitFor({ state: "visible" });
      await fromMenu(page, 0);
      const columns = () => page.locator(".diagnostic-layout").evaluate((grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length);
      assert.equal(await columns(), 1);
      assert.equal(await page.locator(".tool-main").evaluate((main) => getComputedStyle(main).paddingLeft), "16px");

      await page.setViewportSize({ width: 1280, height: 800 });
      assert.equal(await columns(), 2);
      const edges = await page.evaluate(() => {
        const main = document.querySelector(".tool-main");
        const content = main.getBoundingClientRect().left + parseFloat(getComputedStyle(main).paddingLeft);
        const contentRight = main.getBoundingClientRect().right - parseFloat(getComputedStyle(main).paddingRight);
        return {
          brand: document.querySelector(".tool-brand").getBoundingClientRect().left,
          actions: document.querySelector(".header-actions").getBoundingClientRect().right,
          content,
          contentRight,
        };
      });
      assert.equal(edges.brand, edges.content);
      assert.equal(edges.actions, edges.contentRight);
      assert.equal(edges.contentRight - edges.content, 1120);

      const fonts = () =>
        page.evaluate(() => ({
          root: getComputedStyle(document.documentElement).fontFamily,
          view: getComputedStyle(document.querySelector(".tool-main")).fontFamily,
          background: getComputedStyle(document.body).backgroundColor,
        }));
      const body = '"Segoe UI", "Microsoft YaHei", sans-serif';
      for (const [code, root] of [
        ["ja", '"Segoe UI", "Yu Gothic UI", Meiryo, "Hiragino Sans", sans-serif'],
        ["th", '"Segoe UI", "Leelawadee UI", Tahoma, sans-serif'],
        ["zh-TW", '"Segoe UI", "Microsoft JhengHei", "PingFang TC", sans-serif'],
      ]) {
        await page.locator(".language-trigger").click();
        await page.locator(`.language-option[data-code="${code}"]`).click();
        assert.deepEqual(await fonts(), { root, view: body, background: "rgb(246, 247, 249)" }, code);
      }
    } finally {
      await close();
    }
  });
});
