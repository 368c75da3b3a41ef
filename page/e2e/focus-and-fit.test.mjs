// The focus stays where the person can see it, and texts fit whole: the
// header's menus close when Tab leaves them, the focused row of the list
// stays in view when a notice below the list grows, moves by Alt with an
// arrow are announced, long song names are cut in the middle, and the mode
// switch's labels stay on one line in every language. In Chromium with the
// recording fake of the host.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openLongList, openPage, shotsDir, startServer, toUsb } from "./harness.mjs";
import { libraryScan, musicAnswers, musicRoot, track } from "./fixtures.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const locales = ["en", "zh-CN", "zh-TW", "ja", "vi", "th", "es", "fr"];

/** In the page: what holds the focus, and whether the page's topmost element at its middle is it or inside it. */
const focusSeen = (page) =>
  page.evaluate(() => {
    const focused = document.activeElement;
    const box = focused.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { label: focused.getAttribute("aria-label") ?? focused.textContent.trim(), uncovered: focused !== document.body && focused.contains(top) };
  });

describe("the header's menus", () => {
  it("the More menu and the language menu close when Tab or Shift+Tab leaves them; a press inside keeps them open", async () => {
    const { page, errors, close } = await openPage({ viewport: { width: 860, height: 600 }, answers: musicAnswers() });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      const menuOpen = () => page.locator(".tool-menu").evaluate((menu) => menu.open);

      // Tab past the last item: the focus goes on, in view, with the menu closed.
      await page.locator(".tool-menu-trigger").focus();
      await page.keyboard.press("Enter");
      assert.equal(await menuOpen(), true);
      for (let step = 0; step < 5; step += 1) await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.closest(".menu-footer") !== null), true);
      await page.keyboard.press("Tab");
      assert.equal(await menuOpen(), false);
      assert.deepEqual(await focusSeen(page), { label: "Search songs", uncovered: true });

      // Shift+Tab past the summary: on to the language button.
      await page.locator(".tool-menu-trigger").focus();
      await page.keyboard.press("Enter");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await menuOpen(), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), "language-trigger");
      // The focus leaving before the browser has told of the opening (a key
      // handled ahead of the toggle event) closes it all the same.
      await page.evaluate(() => {
        const summary = document.querySelector(".tool-menu-trigger");
        summary.focus();
        summary.click();
        document.getElementById("language-trigger").focus();
      });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
      assert.equal(await menuOpen(), false);

      // A press between the items takes the focus nowhere and keeps the menu open; one outside closes it.
      await page.locator(".tool-menu-trigger").click();
      const items = await page.locator(".menu-items").boundingBox();
      await page.mouse.click(items.x + 3, items.y + 3);
      assert.equal(await menuOpen(), true);
      await page.mouse.click(20, 580);
      assert.equal(await menuOpen(), false);

      // The language menu: Tab from its item leaves it closed, the focus on the More summary.
      await page.locator(".language-trigger").focus();
      await page.keyboard.press("ArrowDown");
      await page.locator(".language-options").waitFor();
      await page.keyboard.press("Tab");
      assert.equal(await page.locator(".language-options").count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement.matches(".tool-menu-trigger")), true);
      // A press on its title keeps it open.
      await page.locator(".language-trigger").click();
      await page.locator(".language-title").click();
      assert.equal(await page.locator(".language-options").count(), 1);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

/** In the page: the focused row's position, and whether it stands inside the list's scroll area, below its header. */
const focusedRow = (page) =>
  page.evaluate(() => {
    const row = document.activeElement;
    if (!row?.matches("tr.track-row")) return null;
    const box = row.getBoundingClientRect();
    const wrap = document.querySelector(".track-table-wrap").getBoundingClientRect();
    const head = document.querySelector(".track-table thead").getBoundingClientRect();
    return { row: Number(row.getAttribute("aria-rowindex")) - 1, inView: box.top >= head.bottom - 1 && box.bottom <= wrap.bottom + 1 };
  });
const afterFrames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

describe("the list's focused row", () => {
  it("French at 860x600, 100,000 tracks: a typed move to 100 000 leaves the moved row in view under its taller notice; Alt with an arrow is announced", async () => {
    const { page, errors, close } = await openLongList(server, 100_000, { locale: "fr", viewport: { width: 860, height: 600 } });
    try {
      await page.locator(".track-row").first().focus();
      const guidance = page.locator("#order-guidance");
      const before = (await guidance.boundingBox()).height;
      await page.keyboard.type("100000");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-rowindex") === "100001");
      await afterFrames(page);
      assert.ok((await guidance.boundingBox()).height > before + 10, "the notice is no taller than the guidance");
      assert.deepEqual(await focusedRow(page), { row: 100_000, inView: true });
      await page.screenshot({ path: join(shotsDir, "typed-move-fr-860x600.png") });

      // Alt with an arrow: moved, announced with its new place, still in view.
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-rowindex") === "100000");
      assert.match(await guidance.textContent(), /^Déplacé en position 99\s999\. /u);
      await page.keyboard.press("Alt+ArrowDown");
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-rowindex") === "100001");
      assert.match(await guidance.textContent(), /^Déplacé en position 100\s000\. /u);
      await afterFrames(page);
      assert.deepEqual(await focusedRow(page), { row: 100_000, inView: true });
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("a row moved by its arrow button is announced too", async () => {
    const { page, errors, close } = await openLongList(server, 20);
    try {
      await page.getByRole("button", { name: "Move 00002 song.mp3 down" }).click();
      await page.waitForFunction(() => document.querySelector('[aria-label="New position for 00002 song.mp3"]')?.value === "3");
      assert.equal(await page.locator("#order-guidance").textContent(), "Moved to position 3. Other tracks shifted automatically.");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe("names and labels that fit", () => {
  it("at 860 long song names that begin alike are cut in the middle, their ends shown and their whole names kept", async () => {
    const scan = libraryScan();
    for (let i = 1; i <= 5; i += 1) scan.tracks.push(track(musicRoot, `Big/00000${i}_JVX_0${i} Big Track ${i}.wav`));
    const { page, errors, close } = await openPage({ viewport: { width: 860, height: 600 }, answers: musicAnswers({ scan_library: { value: scan } }) });
    try {
      await page.goto(`${server.origin}/`);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      const names = () =>
        page.locator(".track-name").evaluateAll((spans) =>
          spans.map((span) => ({
            shown: span.querySelector('[aria-hidden="true"]')?.textContent ?? span.textContent,
            whole: span.querySelector(".visually-hidden")?.textContent ?? span.textContent,
            title: span.title,
            fits: span.scrollWidth <= span.clientWidth,
          })),
        );
      const cut = (await names()).filter((name) => name.whole.includes("Big Track"));
      assert.equal(cut.length, 5);
      for (const [index, name] of cut.entries()) {
        assert.equal(name.whole, `00000${index + 1}_JVX_0${index + 1} Big Track ${index + 1}.wav`);
        assert.equal(name.title, `Big/${name.whole}`);
        assert.ok(name.fits, JSON.stringify(name));
        assert.match(name.shown, new RegExp(`^00000${index + 1}_.*….* ${index + 1}\\.wav$`, "u"));
      }
      assert.equal(new Set(cut.map((name) => name.shown)).size, 5);
      // Short names stay whole; in a wide window the long ones do too.
      assert.ok((await names()).some((name) => name.shown === "a-morning.mp3"));
      await page.screenshot({ path: join(shotsDir, "names-cut-860.png") });
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.waitForFunction(() => [...document.querySelectorAll(".track-name")].every((span) => span.querySelector(".visually-hidden") === null));
      // Copy mode adds a column: the names are measured again.
      await page.setViewportSize({ width: 860, height: 600 });
      await page.waitForFunction(() => document.querySelectorAll(".track-name .visually-hidden").length === 5);
      await toUsb(page);
      assert.ok((await names()).every((name) => name.fits), JSON.stringify(await names()));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("the mode switch's labels stay on one line, whole, in every language at 320, 860 and 1280; wide, side by side", async () => {
    const { page, errors, close } = await openPage({ viewport: { width: 1280, height: 800 }, answers: musicAnswers() });
    const problems = [];
    try {
      await page.goto(`${server.origin}/`);
      await page.locator(".empty-state .button.primary").click();
      await page.locator(".track-row").first().waitFor();
      for (const locale of locales) {
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.locator(".language-trigger").click();
        await page.locator(`.language-option[data-code="${locale}"]`).click();
        for (const width of [1280, 860, 320]) {
          await page.setViewportSize({ width, height: 800 });
          // The selected label is bold, so each mode is looked at selected.
          for (const mode of [0, 1]) {
            await page.locator(".organize-modes button").nth(mode).click();
            const tabs = await page.locator(".organize-modes button").evaluateAll((buttons) =>
              buttons.map((button) => {
                const range = document.createRange();
                range.selectNodeContents(button);
                const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
                const box = button.getBoundingClientRect();
                const group = button.parentElement.getBoundingClientRect();
                const whole = button.scrollWidth <= button.clientWidth && box.left >= group.left && box.right <= group.right;
                return { lines: lines.size, whole, top: Math.round(box.top) };
              }),
            );
            const at = `${locale} at ${width}, mode ${mode}`;
            for (const tab of tabs) if (tab.lines !== 1 || !tab.whole) problems.push(`${at}: ${JSON.stringify(tab)}`);
            if (width === 1280 && tabs[0].top !== tabs[1].top) problems.push(`${at}: the tabs stand in two rows`);
          }
        }
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
