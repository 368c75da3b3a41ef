// The library view from the keyboard alone, in Chromium with the recording
// fake of the host, at 10,000 tracks: the Tab order from the search field
// to the copy button, the list as one Tab stop whose rows the arrow keys,
// Home, End and the page keys go through, the keys for a row's actions
// (select, move, a typed position), and axe-core's findings along the way;
// the focus ring of a row the keys reached after a click and the row's keys
// after a click on its arrow button; and Shift+Tab as WebKitGTK sends it in
// the overlay, the preview dialog and the locked destination.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openLongList, shotsDir, startServer, toUsb } from "./harness.mjs";
import { musicRoot, usbDrive } from "./fixtures.mjs";
import { accessibilityFindings } from "./page-checks.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const count = 10_000;

/** A page whose folder scans as `total` tracks "00001 song.mp3" on, listed in that order. */
const longList = (total = count, viewport = { width: 1280, height: 800 }) => openLongList(server, total, { viewport });

/** What holds the focus: a row as "row N: name", else the element's accessible label or text. */
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (element?.matches("tr.track-row")) return `row ${Number(element.getAttribute("aria-rowindex")) - 1}: ${element.querySelector(".track-name").textContent}`;
    return element?.getAttribute("aria-label") ?? element?.textContent?.trim() ?? "";
  });
const waitFocused = (page, wanted) =>
  page.waitForFunction((text) => {
    const element = document.activeElement;
    return element?.matches("tr.track-row") && `row ${Number(element.getAttribute("aria-rowindex")) - 1}: ${element.querySelector(".track-name").textContent}` === text;
  }, wanted);
const rendered = (page) => page.locator(".track-row").count();
const positionOf = (page, name) => page.getByLabel(`New position for ${name}`).inputValue();

describe("the library from the keyboard", () => {
  it("Tab goes from the search field through the list, one stop, to the copy button, in the order the eye sees", async () => {
    const { page, errors, close } = await longList();
    try {
      await toUsb(page);
      await page.getByRole("searchbox", { name: "Search songs" }).focus();
      const stops = [];
      for (let step = 0; step < 40 && !stops.includes("copy"); step += 1) {
        await page.keyboard.press("Tab");
        stops.push(
          await page.evaluate(() => {
            const element = document.activeElement;
            if (element?.matches(".copy-action")) return "copy";
            if (element?.matches("tr.track-row")) return "row";
            return element?.getAttribute("aria-label") ?? element?.textContent?.trim() ?? "";
          }),
        );
      }
      assert.ok(stops.includes("copy"), `the copy button is not within 40 stops: ${stops.join(" | ")}`);
      assert.ok(stops.length <= 25, `${stops.length} stops: ${stops.join(" | ")}`);
      assert.equal(stops.filter((stop) => stop === "row").length, 1, stops.join(" | "));
      // The list (left) comes before the source bar and the organize panel beside it (right).
      const [row, change] = [stops.indexOf("row"), stops.indexOf("Change music folder")];
      assert.ok(row >= 0 && change > row, stops.join(" | "));
      assert.ok(stops.indexOf("Sort by") < row, stops.join(" | "));
      // Shift+Tab comes back into the list on the same row.
      for (let step = 0; step < 40 && (await focused(page)) !== "row 1: 00001 song.mp3"; step += 1) await page.keyboard.press("Shift+Tab");
      assert.equal(await focused(page), "row 1: 00001 song.mp3");
      // Stacked in a narrower window the source bar comes first again, and its focused button keeps the focus.
      await page.getByRole("button", { name: "Change music folder" }).focus();
      await page.setViewportSize({ width: 700, height: 800 });
      await page.waitForFunction(() => document.querySelector(".library-view > .source-panel:first-child") !== null);
      assert.equal(await focused(page), "Change music folder");
      await page.keyboard.press("Tab");
      assert.equal(await focused(page), "Search songs");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("arrow keys, Home, End and the page keys go through the whole list with the focused row in view", async () => {
    const { page, errors, close } = await longList();
    try {
      await page.getByRole("searchbox", { name: "Search songs" }).focus();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      assert.equal(await focused(page), "row 1: 00001 song.mp3");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await waitFocused(page, "row 3: 00003 song.mp3");
      await page.keyboard.press("ArrowUp");
      await waitFocused(page, "row 2: 00002 song.mp3");
      await page.keyboard.press("End");
      await waitFocused(page, "row 10000: 10000 song.mp3");
      assert.equal(await inView(page), true);
      assert.ok((await rendered(page)) < 60, `${await rendered(page)} rows in the DOM`);
      await page.keyboard.press("PageUp");
      const paged = Number((await focused(page)).match(/^row (\d+)/)[1]);
      assert.ok(paged < 10_000 && paged > 10_000 - 30, `Page Up went to row ${paged}`);
      assert.equal(await inView(page), true);
      await page.keyboard.press("Home");
      await waitFocused(page, "row 1: 00001 song.mp3");
      await page.keyboard.press("PageDown");
      await page.waitForFunction(() => Number(document.activeElement?.getAttribute("aria-rowindex")) > 3);
      assert.equal(await inView(page), true);
      // Scrolled far away with the wheel, the row keeps its Tab stop: Tab out and back lands on it.
      const name = await focused(page);
      await page.locator(".track-table-wrap").evaluate((wrap) => {
        wrap.scrollTop = wrap.scrollHeight / 2;
      });
      await page.keyboard.press("Tab");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focused(page), name);
      assert.ok((await rendered(page)) < 80, `${await rendered(page)} rows in the DOM`);
      assert.deepEqual(await accessibilityFindings(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a row's actions work from the keyboard: Space selects, Alt with an arrow moves, Enter or a digit edits the position", async () => {
    const { page, errors, close } = await longList();
    try {
      await toUsb(page);
      const status = page.locator(".selection-status");
      assert.match(await status.textContent(), /^Selected 10,?000 \/ 10,?000/);
      await page.getByRole("searchbox", { name: "Search songs" }).focus();
      await tabToList(page);
      await page.keyboard.press("ArrowDown");
      await waitFocused(page, "row 2: 00002 song.mp3");

      // Space unticks and ticks the row.
      await page.keyboard.press("Space");
      assert.match(await status.textContent(), /^Selected 9,?999 \//);
      assert.equal(await page.getByLabel("Select 00002 song.mp3").isChecked(), false);
      assert.equal(await page.locator("tr.track-row:focus").getAttribute("aria-selected"), "false");
      await page.keyboard.press("Space");
      assert.match(await status.textContent(), /^Selected 10,?000 \//);

      // Alt+ArrowDown and Alt+ArrowUp move the track; the focus stays on it.
      await page.keyboard.press("Alt+ArrowDown");
      await waitFocused(page, "row 3: 00002 song.mp3");
      await page.keyboard.press("Alt+ArrowDown");
      await waitFocused(page, "row 4: 00002 song.mp3");
      await page.keyboard.press("Alt+ArrowUp");
      await waitFocused(page, "row 3: 00002 song.mp3");
      assert.equal(await page.getByLabel("Sort by").inputValue(), "manual");

      // Enter edits the position; Enter takes it, and the focus goes back to the moved row.
      await page.keyboard.press("Enter");
      assert.equal(await focused(page), "New position for 00002 song.mp3");
      await page.keyboard.type("9000");
      await page.keyboard.press("Enter");
      await waitFocused(page, "row 9000: 00002 song.mp3");
      assert.equal(await page.locator("#order-guidance").textContent(), "Moved to position 9,000. Other tracks shifted automatically.");

      // A digit starts the edit with itself; Escape leaves the position as it was.
      await page.keyboard.press("7");
      assert.equal(await focused(page), "New position for 00002 song.mp3");
      assert.equal(await positionOf(page, "00002 song.mp3"), "7");
      await page.keyboard.press("Escape");
      await waitFocused(page, "row 9000: 00002 song.mp3");
      assert.equal(await positionOf(page, "00002 song.mp3"), "9000");
      await page.keyboard.press("1");
      await page.keyboard.press("Enter");
      await waitFocused(page, "row 1: 00002 song.mp3");
      assert.equal(await inView(page), true);

      // On a filtered list the keys work on the rows shown, positions on the whole list.
      await page.getByRole("searchbox", { name: "Search songs" }).fill("0099");
      await page.waitForFunction(() => document.querySelector(".track-table")?.getAttribute("aria-busy") === "false" && document.querySelectorAll(".track-row").length === 11);
      await tabToList(page);
      assert.equal(await focused(page), "row 1: 00099 song.mp3");
      await page.keyboard.press("End");
      await waitFocused(page, "row 11: 00999 song.mp3");
      await page.keyboard.press("Home");
      await waitFocused(page, "row 1: 00099 song.mp3");
      // The track above it in the whole list is hidden: the move goes past it.
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.querySelector('[aria-label="New position for 00099 song.mp3"]')?.value === "98");
      assert.equal(await focused(page), "row 1: 00099 song.mp3");
      assert.deepEqual(await accessibilityFindings(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("at 100,000 tracks in the narrowest window the last position field shows all six digits", async () => {
    const { page, errors, close } = await longList(100_000, { width: 860, height: 600 });
    try {
      await page.getByRole("searchbox", { name: "Search songs" }).focus();
      await tabToList(page);
      await page.keyboard.press("End");
      await waitFocused(page, "row 100000: 100000 song.mp3");
      const field = page.getByLabel("New position for 100000 song.mp3");
      assert.equal(await field.inputValue(), "100000");
      assert.equal(await field.evaluate((input) => input.scrollWidth <= input.clientWidth), true);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("keys after the pointer and keys as WebKitGTK names them", () => {
  it("after a click on a song the list's keys ring the row they reach; after a click on an arrow button the row's keys are the row's", async () => {
    const { page, errors, close } = await longList(10);
    try {
      await page.locator(".organize-modes button").nth(1).click();
      await page.locator(".selection-toolbar").waitFor();
      const row = (name) => page.locator("tr.track-row", { has: page.getByText(name, { exact: true }) });
      const rowIndex = (name) => row(name).getAttribute("aria-rowindex");

      await row("00001 song.mp3").locator(".track-name").click();
      assert.equal(await focused(page), "row 1: 00001 song.mp3");
      assert.equal(await ringed(page), false, "a clicked row shows the keyboard's ring");
      await page.keyboard.press("ArrowDown");
      await waitFocused(page, "row 2: 00002 song.mp3");
      assert.equal(await ringed(page), true, "the row the arrow key reached has no ring");
      await page.screenshot({ path: join(shotsDir, "keyboard-ring-after-click.png") });

      // Enter, F2 and a digit edit the position, Space ticks; none presses the arrow again.
      await row("00002 song.mp3").locator(".move-down").click();
      await page.waitForFunction(() => document.querySelector('tr.track-row[aria-rowindex="4"]')?.textContent.includes("00002 song.mp3"));
      await page.keyboard.press("Enter");
      assert.equal(await focused(page), "New position for 00002 song.mp3");
      assert.equal(await rowIndex("00002 song.mp3"), "4");
      await page.keyboard.press("Escape");
      await waitFocused(page, "row 3: 00002 song.mp3");
      assert.equal(await ringed(page), true);
      await row("00002 song.mp3").locator(".move-up").click();
      await page.keyboard.press("F2");
      assert.equal(await focused(page), "New position for 00002 song.mp3");
      await page.keyboard.press("Escape");
      await row("00002 song.mp3").locator(".move-down").click();
      await page.keyboard.press("5");
      assert.equal(await focused(page), "New position for 00002 song.mp3");
      assert.equal(await positionOf(page, "00002 song.mp3"), "5");
      await page.keyboard.press("Escape");
      await waitFocused(page, "row 3: 00002 song.mp3");
      await row("00002 song.mp3").locator(".move-up").click();
      await page.keyboard.press("Space");
      assert.equal(await page.getByLabel("Select 00002 song.mp3").isChecked(), false);
      assert.equal(await rowIndex("00002 song.mp3"), "3");
      // The tick box clicked, Space ticks it once.
      await page.getByLabel("Select 00002 song.mp3").click();
      assert.equal(await page.getByLabel("Select 00002 song.mp3").isChecked(), true);
      await page.keyboard.press("Space");
      assert.equal(await page.getByLabel("Select 00002 song.mp3").isChecked(), false);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("Shift+Tab as WebKitGTK sends it stays in the operation overlay and the preview dialog, and leaves the locked destination", async () => {
    const { page, errors, close } = await longList(5);
    try {
      await page.evaluate(() => {
        window.__answers.preview_maintenance = { hold: true };
      });
      const save = page.locator(".maintenance-save");
      await page.waitForFunction(() => document.querySelector(".maintenance-save")?.disabled === false);
      await save.click();
      await page.waitForFunction(() => document.activeElement?.matches(".operation-panel"));
      for (let press = 0; press < 3; press += 1) {
        assert.equal(await webkitShiftTab(page), true, "the overlay let Shift+Tab go on");
        assert.equal(await page.evaluate(() => document.activeElement?.matches(".operation-cancel")), true);
      }

      const entries = ["00001", "00002", "00003", "00004", "00005"].map((number, index) => ({
        fromPath: `${musicRoot}/${number} song.mp3`,
        toPath: `${musicRoot}/${String(index + 1).padStart(6, "0")}_JVX_${number} song.mp3`,
      }));
      await page.evaluate((plan) => window.__release("preview_maintenance", { value: plan }), { token: "7-1", sourceRoot: musicRoot, changedFiles: 5, entries });
      await page.waitForFunction(() => document.activeElement?.matches(".maintenance-dialog"));
      const inDialog = () => page.evaluate(() => document.querySelector(".maintenance-dialog").contains(document.activeElement) && document.activeElement.className);
      // From the panel and from its first control Shift+Tab goes to the last; from another one the browser moves it back.
      assert.equal(await webkitShiftTab(page), true);
      assert.match(await inDialog(), /maintenance-back/);
      await page.keyboard.press("Tab");
      assert.match(await inDialog(), /dialog-close/);
      assert.equal(await webkitShiftTab(page), true);
      assert.match(await inDialog(), /maintenance-back/);
      assert.equal(await webkitShiftTab(page), false, "the page took Shift+Tab away from the browser inside the dialog");
      await page.keyboard.press("Escape");
      await page.locator(".maintenance-dialog").waitFor({ state: "detached" });

      // A destination being identified is locked: its keys do nothing, but Shift+Tab leaves it.
      await page.locator(".organize-modes button").nth(1).click();
      await page.evaluate(() => {
        window.__answers.identify_device = { hold: true };
      });
      const select = page.locator(".destination-select");
      await select.selectOption(usbDrive.mountPoint);
      await page.waitForFunction(() => document.querySelector(".destination-select")?.getAttribute("aria-disabled") === "true");
      await select.focus();
      assert.equal(await webkitShiftTab(page), false, "the locked destination kept Shift+Tab from the browser");
      await page.keyboard.press("ArrowUp");
      assert.equal(await select.inputValue(), usbDrive.mountPoint);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

/**
 * Shift+Tab as WebKitGTK sends it (key "Unidentified", code "Tab"; Chromium
 * names it "Tab") to the focused element: whether the page cancelled the
 * browser's own move.
 */
function webkitShiftTab(page) {
  return page.evaluate(() => {
    const event = new KeyboardEvent("keydown", { key: "Unidentified", code: "Tab", shiftKey: true, bubbles: true, cancelable: true });
    (document.activeElement ?? document.body).dispatchEvent(event);
    return event.defaultPrevented;
  });
}

/** Whether the focused row shows the focus ring (the inset shadow of its cells). */
function ringed(page) {
  return page.evaluate(() => {
    const row = document.activeElement;
    return row?.matches("tr.track-row") === true && getComputedStyle(row.cells[2]).boxShadow !== "none";
  });
}

/** Presses Tab until a row of the list holds the focus (a few stops at most). */
async function tabToList(page) {
  for (let step = 0; step < 12 && !(await focused(page)).startsWith("row "); step += 1) await page.keyboard.press("Tab");
  assert.match(await focused(page), /^row /);
}

/** Whether the focused row stands inside the list's scroll area, below its header. */
function inView(page) {
  return page.evaluate(() => {
    const wrap = document.querySelector(".track-table-wrap").getBoundingClientRect();
    const row = document.activeElement.getBoundingClientRect();
    const head = document.querySelector(".track-table thead").getBoundingClientRect();
    return row.top >= head.bottom - 1 && row.bottom <= wrap.bottom + 1;
  });
}
