// Every view in all eight languages at the narrowest layout, at the
// program's narrowest window (860) and wide: a screenshot of each (kept
// under build/e2e/looks), and in the same run the checks that no text runs
// out of its box, that no control is too narrow for its text (a select or a
// field that cuts it), that no character lacks a glyph, and that axe-core finds
// nothing serious or critical. Then the layout rules that keep the list
// and the controls in the window.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { emitUpdate, noticesShown, openPage, shotsDir, startServer, toUsb } from "./harness.mjs";
import { copyResult, desktopAnswers, libraryScan, musicAnswers, musicDrive, musicRoot, track, usbDrive } from "./fixtures.mjs";
import { accessibilityFindings, clippedControls, missingGlyphs, overflowProblems } from "./page-checks.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const looksDir = join(shotsDir, "looks");
mkdirSync(looksDir, { recursive: true });

// The help and About pages are one column at every width but the
// narrowest, so the middle width (the program's narrowest window, where
// the library, the test view and the dialogs change) leaves them out. Which
// characters have a glyph depends on the language alone, so that is
// checked wide; what axe-core looks at (names, roles, contrast) is the same
// at every width, so it runs at the two ends.
const layouts = [
  { name: "narrow", viewport: { width: 320, height: 640 }, skip: [], glyphs: false, axe: true },
  { name: "middle", viewport: { width: 860, height: 600 }, skip: ["help", "about", "about-privacy", "about-notices"], glyphs: false, axe: false },
  { name: "wide", viewport: { width: 1280, height: 800 }, skip: [], glyphs: true, axe: true },
];
const locales = ["en", "zh-CN", "zh-TW", "ja", "vi", "th", "es", "fr"];

/** A rename plan whose long names must be cut in the dialog's cells. */
function longPlan() {
  const entries = libraryScan().tracks.map((entry, index) => {
    const folder = `${musicRoot}/A folder with a long name/Another long folder name`;
    const name = `${entry.fileName.replace(/\.\w+$/, "")} – a very long title that does not fit in one cell.mp3`;
    return { fromPath: `${folder}/${name}`, toPath: `${folder}/${String(index + 1).padStart(6, "0")}_JVX_${name}` };
  });
  return { token: "4242-1", sourceRoot: musicRoot, changedFiles: entries.length, entries };
}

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
  // A page loaded again in its tab comes back to where the one before it
  // was (its session storage): each walk starts from a first load.
  await page.evaluate(() => sessionStorage.clear()).catch(() => undefined);
  await page.goto(`${server.origin}/`);
  await page.locator("#app").waitFor({ state: "visible" });
  await page.locator(".empty-state .button.primary").waitFor();
  await look("library-empty");

  await page.locator(".empty-state .button.primary").click();
  await page.locator(".track-row").first().waitFor();
  await look("library-list");

  await page.locator(".maintenance-save").click();
  await page.locator(".maintenance-dialog").waitFor();
  await look("maintenance-preview");
  await page.keyboard.press("Escape");

  await page.locator(".list-footer input[type=checkbox]").check();
  await toUsb(page);
  await page.locator(".advanced-options > summary").click();
  await look("library-copy");

  // Too little room left on the drive: why the copy button is off, with the figures, beside it.
  const refreshWith = async (drive) => {
    await page.evaluate((drives) => {
      window.__answers.list_drives = { value: drives };
    }, [musicDrive, drive]);
    await page.locator(".copy-panel .destination-refresh").click();
  };
  await refreshWith({ ...usbDrive, availableBytes: 18_000_000 });
  await page.locator(".copy-space-short").waitFor();
  await look("library-copy-short");
  await refreshWith(usbDrive);
  await page.locator(".copy-space-short").waitFor({ state: "detached" });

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
  // Chosen anew, the drive is identified again and its notice shows.
  await page.locator(".diagnostic-view .destination-select").selectOption("");
  await page.locator(".diagnostic-view .destination-select").selectOption(usbDrive.mountPoint);
  await page.locator(".diagnostic-view .device-message").waitFor();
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
  await noticesShown(page);
  await page.locator(".notice-toggle").first().click();
  await page.locator(".notice-text").waitFor();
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

// Two languages at a time: a walk mostly waits for the page to draw.
describe("every view in eight languages, narrow, middle and wide", { concurrency: 2 }, () => {
  for (const locale of locales) {
    it(`${locale}: nothing runs out of its box, no glyph is missing, axe finds nothing serious`, async () => {
      // One browser walks the three widths in turn, each from a fresh load.
      const { page, errors, close } = await openPage({
        locale,
        viewport: layouts[0].viewport,
        answers: desktopAnswers({
          "plugin:dialog|open": { value: musicRoot },
          scan_library: { value: libraryScan() },
          identify_device: { value: musicDrive },
          preview_maintenance: { value: longPlan() },
        }),
      });
      const problems = [];
      try {
        for (const layout of layouts) {
          await page.setViewportSize(layout.viewport);
          await walkViews(page, async (view) => {
            if (layout.skip.includes(view)) return;
            const at = `${layout.name}, ${view}`;
            // Let transitions and the focus settle before the picture is taken.
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
            // A dialog covers the window, not the whole page: its picture is the window.
            const fullPage = !view.startsWith("update-") && view !== "copy-progress";
            await page.screenshot({ path: join(looksDir, `${view}-${locale}-${layout.name}.png`), fullPage, animations: "disabled" });
            for (const problem of await overflowProblems(page)) problems.push(`${at}: ${problem}`);
            for (const problem of await clippedControls(page)) problems.push(`${at}: ${problem}`);
            if (layout.glyphs) for (const glyph of await missingGlyphs(page)) problems.push(`${at}: no glyph for ${glyph}`);
            if (layout.axe) for (const finding of await accessibilityFindings(page)) problems.push(`${at}: ${finding}`);
          });
          for (const violation of await page.evaluate(() => window.__violations)) problems.push(`${layout.name}: policy ${violation}`);
        }
        assert.deepEqual(problems, []);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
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

/** A scan of the fixture's tracks and `extra` more, each with tags for the song details. */
function longScan(extra) {
  const scan = libraryScan();
  for (let i = 0; i < extra; i += 1) {
    const name = `More/${String(i).padStart(3, "0")} - Song number ${i}.mp3`;
    scan.tracks.push(track(musicRoot, name, { title: `Song ${i}`, artist: "Paper Coast", album: "A Quiet Journey" }));
  }
  return scan;
}

/** In the page: the box of each selector's first element, rounded. */
const boxesOf = (page, selectors) =>
  page.evaluate((list) => {
    const round = (box) => ({ left: Math.round(box.left), top: Math.round(box.top), right: Math.round(box.right), bottom: Math.round(box.bottom) });
    return Object.fromEntries(list.map((selector) => [selector, round(document.querySelector(selector).getBoundingClientRect())]));
  }, selectors);

const inWindow = (box, viewport) => box.top >= 0 && box.left >= 0 && box.bottom <= viewport.height && box.right <= viewport.width;

describe("the list and the controls in the window", () => {
  const controls = [".tool-header", ".search-field", ".sort-field", ".organize-modes", ".destination-select", ".copy-action"];

  for (const { viewport, rows } of [
    { viewport: { width: 1280, height: 800 }, rows: 10 },
    { viewport: { width: 860, height: 600 }, rows: 5 },
  ]) {
    it(`${viewport.width}x${viewport.height}: the list shows at least ${rows} rows with song details, the page does not scroll, the controls are in view`, async () => {
      const { page, close } = await openPage({ viewport, answers: musicAnswers({ scan_library: { value: longScan(95) } }) });
      try {
        await page.goto(`${server.origin}/`);
        await page.locator(".empty-state .button.primary").click();
        await page.locator(".track-row").first().waitFor();
        await page.locator(".list-footer input[type=checkbox]").check();
        await toUsb(page);
        const shown = await page.evaluate(() => {
          const list = document.querySelector(".track-table-wrap").getBoundingClientRect();
          const head = document.querySelector(".track-table thead").getBoundingClientRect();
          return [...document.querySelectorAll(".track-row")].filter((row) => {
            const box = row.getBoundingClientRect();
            return box.top >= head.bottom - 0.5 && box.bottom <= Math.min(list.bottom, window.innerHeight) + 0.5;
          }).length;
        });
        assert.ok(shown >= rows, `${shown} rows in view`);
        assert.ok(await page.locator(".track-caption").first().isVisible());
        assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), viewport.height);
        const boxes = await boxesOf(page, viewport.width >= 1280 ? controls : controls.slice(0, -1));
        for (const [selector, box] of Object.entries(boxes)) assert.ok(inWindow(box, viewport), `${selector} at ${JSON.stringify(box)}`);
        // The wheel over the list scrolls the list.
        await page.locator(".track-table-wrap").hover();
        await page.mouse.wheel(0, 400);
        await page.waitForFunction(() => document.querySelector(".track-table-wrap").scrollTop > 0);
        await page.screenshot({ path: join(looksDir, `list-window-${viewport.width}.png`) });
      } finally {
        await close();
      }
    });
  }

  it("a device notice that arrives later moves none of the copy or test controls", async () => {
    const { page, close } = await openPage({ viewport: { width: 860, height: 600 }, answers: musicAnswers() });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      await page.locator(".organize-modes button").nth(1).click();
      // The notice arrives with the answer to the identification of the chosen drive.
      const held = async (scope, select, watched) => {
        await page.evaluate(() => {
          window.__answers.identify_device = { hold: true };
        });
        await page.locator(`${scope} .destination-select`).selectOption(usbDrive.mountPoint);
        await page.waitForFunction(() => window.__held.some((entry) => entry.command === "identify_device"));
        await page.waitForFunction(() => document.querySelector(".device-message") === null);
        const before = await boxesOf(page, watched);
        await page.evaluate((drive) => window.__release("identify_device", { value: drive }), usbDrive);
        await page.waitForFunction(() => document.querySelector(".device-message")?.textContent?.includes("VELMARINE"));
        assert.deepEqual(await boxesOf(page, watched), before, select);
      };
      await held(".organize-panel", "copy", [".organize-modes", ".destination-select", ".copy-action", ".track-table-wrap"]);
      await fromMenu(page, 0);
      await page.locator(".diagnostic-view").waitFor();
      await page.locator(".diagnostic-view .destination-select").selectOption("");
      await held(".diagnostic-view", "test", [".diagnostic-view .destination-select", ".placement-choice", ".test-action"]);
    } finally {
      await close();
    }
  });

  // Wide, the path keeps its last name whole and loses only the middle of
  // its folders; in the narrowest window's column it gives way altogether
  // before the name or the free space would. The option's title and name
  // keep the whole label.
  for (const { viewport, shape } of [
    { viewport: { width: 1280, height: 800 }, shape: /^STICKEX \(\/[^…]*…[^…]*\/STICKEX\) · 7\.5 GB free$/ },
    { viewport: { width: 860, height: 600 }, shape: /^STICKEX( \(.*\/STICKEX\))? · 7\.5 GB free$/ },
  ]) {
    it(`${viewport.width}x${viewport.height}: a drive's label keeps its name, free space and last path name whole, in its language's punctuation`, async () => {
      const stick = { ...usbDrive, name: "STICKEX", mountPoint: "/media/someone-with-a-long-name/STICKEX" };
      const { page, close } = await openPage({
        viewport,
        answers: musicAnswers({ list_drives: { value: [musicDrive, stick] }, identify_device: { value: stick } }),
      });
      try {
        await page.goto(`${server.origin}/`);
        await page.locator(".empty-state .button.primary").click();
        await page.locator(".track-row").first().waitFor();
        await page.locator(".organize-modes button").nth(1).click();
        await page.locator(".destination-select").selectOption(stick.mountPoint);
        const option = page.locator(`.destination-select option[value="${stick.mountPoint}"]`);
        const shown = await option.textContent();
        assert.match(shown, shape);
        const full = "STICKEX (/media/someone-with-a-long-name/STICKEX) · 7.5 GB free";
        assert.deepEqual([await option.getAttribute("aria-label"), await option.getAttribute("title")], [full, full]);
        assert.deepEqual(await clippedControls(page), []);
        await fromMenu(page, 0);
        await page.locator(".diagnostic-view").waitFor();
        assert.equal(
          await page.locator(`.diagnostic-view .destination-select option[value="${musicDrive.mountPoint}"]`).textContent(),
          "MUSIC (/media/velmarine/MUSIC)",
        );
      } finally {
        await close();
      }
    });
  }

  // In the narrowest window the copy button needs no scroll of the panel
  // beside the list, in any language, with the scan notices open as well.
  for (const locale of locales) {
    it(`${locale}: the copy button is in view beside the list at 860x600 and at 1280x800 with the notices open`, async () => {
      const { page, close } = await openPage({ locale, viewport: { width: 860, height: 600 }, answers: musicAnswers() });
      try {
        await page.goto(`${server.origin}/`);
        await page.locator(".empty-state .button.primary").click();
        await page.locator(".track-row").first().waitFor();
        await toUsb(page);
        for (const viewport of [{ width: 860, height: 600 }, { width: 1280, height: 800 }]) {
          await page.setViewportSize(viewport);
          if (viewport.width === 1280) await page.locator(".scan-warnings > summary").click();
          const placed = await page.evaluate(() => {
            const panel = document.querySelector(".organize-panel");
            const shown = panel.getBoundingClientRect();
            const button = document.querySelector(".copy-action").getBoundingClientRect();
            return {
              scrolled: panel.scrollTop,
              inPanel: button.top >= shown.top && button.bottom <= shown.top + panel.clientHeight,
              inWindow: button.top >= 0 && button.bottom <= window.innerHeight,
            };
          });
          assert.deepEqual(placed, { scrolled: 0, inPanel: true, inWindow: true }, `${viewport.width}x${viewport.height}`);
        }
      } finally {
        await close();
      }
    });
  }

  for (const viewport of [
    { width: 860, height: 600 },
    { width: 320, height: 640 },
  ]) {
    it(`${viewport.width}x${viewport.height}: the rename preview keeps its actions in view and the start of each new name`, async () => {
      const plan = longPlan();
      const { page, close } = await openPage({ viewport, answers: musicAnswers({ preview_maintenance: { value: plan } }) });
      try {
        await page.goto(`${server.origin}/`);
        await page.locator(".empty-state .button.primary").click();
        await page.locator(".track-row").first().waitFor();
        await page.locator(".maintenance-save").click();
        const dialog = page.locator(".maintenance-dialog");
        await dialog.waitFor();
        for (const [selector, box] of Object.entries(await boxesOf(page, [".maintenance-confirm", ".maintenance-back"]))) {
          assert.ok(inWindow(box, viewport), `${selector} at ${JSON.stringify(box)}`);
        }
        const cells = await dialog.locator("tbody tr.preview-row").first().locator("td").evaluateAll((tds) =>
          tds.map((td) => ({ shown: td.textContent, title: td.title, fits: td.scrollWidth <= td.clientWidth })),
        );
        const below = (path) => path.slice(musicRoot.length + 1);
        assert.deepEqual(cells.map((cell) => cell.title), [below(plan.entries[0].fromPath), below(plan.entries[0].toPath)]);
        for (const cell of cells) assert.ok(cell.fits && cell.shown.includes("…"), JSON.stringify(cell));
        assert.match(cells[1].shown, viewport.width > 320 ? /^…\/000001_JVX_\w/ : /^000001_/);
        await page.screenshot({ path: join(looksDir, `maintenance-preview-${viewport.width}.png`) });
      } finally {
        await close();
      }
    });
  }
});
