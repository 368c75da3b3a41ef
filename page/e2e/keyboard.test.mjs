// The library view from the keyboard alone, in Chromium with the recording
// fake of the host, at 10,000 tracks: the Tab order from the search field
// to the copy button, the list as one Tab stop whose rows the arrow keys,
// Home, End and the page keys go through, the keys for a row's actions
// (select, move, a typed position), and axe-core's findings along the way.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openLongList, startServer, toUsb } from "./harness.mjs";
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
