import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { commandNames, openPage, shotsDir, startServer } from "./harness.mjs";



let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const text = (page, id) => page.locator(`#${id}`).textContent();
// Once mounted, the interface sends its own commands too.
const readyCalls = (names) => names.filter((name) => name === "frontend_ready");

describe("page start-up in Chromium", () => {
  it("mounts the interface, sends frontend_ready once and breaks no policy", async () => {
    const { page, errors, close } = await openPage();
    try {
      await page.goto(`${server.origin}/`);
      await page.locator("#app").waitFor({ state: "visible" });
      await assert.doesNotReject(page.locator("#startup").waitFor({ state: "hidden" }));
      await page.waitForTimeout(300);
      assert.deepEqual(readyCalls(await commandNames(page)), ["frontend_ready"]);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(246, 247, 249)");
      await page.screenshot({ path: join(shotsDir, "interface.png") });
    } finally {
      await close();
    }
  });

  it("shows the card in the stored language while the window is not ready", async () => {
    const { page, close } = await openPage({ frontendReady: "hang", locale: "ja" });
    try {
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => window.__calls.some((call) => call.command === "frontend_ready"));
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
      assert.equal(await text(page, "startup-title"), "起動中…");
      assert.equal(await text(page, "startup-retry"), "再読み込み");
      assert.equal(await page.locator("#startup").isVisible(), true);
      assert.equal(await page.locator("#app").isVisible(), false);
      await page.screenshot({ path: join(shotsDir, "startup-card-ja.png") });
    } finally {
      await close();
    }
  });

  // The start's detail says that no music file was read or changed: true at
  // the start, not for a page loaded again in a window whose page read a
  // folder and may have left a copy running.
  it("the card of a page loaded again says that a file operation may go on, not that nothing was read", async () => {
    const { page, close } = await openPage({ frontendReady: "hang", locale: "fr" });
    try {
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => window.__calls.some((call) => call.command === "frontend_ready"));
      assert.equal(await text(page, "startup-detail"), "Chargement de l’interface. Vos fichiers musicaux n’ont pas encore été lus ni modifiés.");
      await page.evaluate(() => sessionStorage.setItem("usb-velmarine-session-v1", "{}"));
      await page.reload();
      await page.waitForFunction(() => window.__calls.some((call) => call.command === "frontend_ready"));
      assert.equal(await text(page, "startup-detail"), "Rechargement de l’interface. Toute opération sur les fichiers en cours se poursuit pendant ce temps.");
    } finally {
      await close();
    }
  });

  it("a refused frontend_ready shows the failure card and asks once more", async () => {
    const { page, close } = await openPage({ frontendReady: "fail" });
    try {
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => window.__calls.filter((call) => call.command === "frontend_ready").length >= 2);
      assert.equal(await text(page, "startup-title"), "The interface could not load");
      assert.equal(await text(page, "startup-detail"), "主窗口尚未就绪。 Select Reload to try again.");
      assert.deepEqual(readyCalls(await commandNames(page)), ["frontend_ready", "frontend_ready"]);
      assert.equal(await page.locator("#app").isVisible(), false);
    } finally {
      await close();
    }
  });

  it("a root module that fails to load shows its error and still sends frontend_ready", async () => {
    const { page, close } = await openPage({ locale: "fr" });
    try {
      await page.route(/\/assets\/App-[^/]*\.js$/, (route) => route.fulfill({ status: 404, body: "" }));
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => window.__calls.some((call) => call.command === "frontend_ready"));
      assert.equal(await text(page, "startup-title"), "Impossible de charger l’interface");
      assert.match(await text(page, "startup-detail"), / Sélectionnez Recharger pour réessayer\.$/);
      assert.deepEqual(await commandNames(page), ["frontend_ready"]);
    } finally {
      await close();
    }
  });

  it("the watchdog shows the timeout card at 12 seconds and a late load still mounts", async () => {
    const { page, close } = await openPage();
    try {
      // The page's clock is the test's, stopped before the page loads: the
      // watchdog fires when the test moves the clock, however slowly the
      // machine loads the page. (An installed clock runs on until paused;
      // the pause lies well past any moment the install can take.)
      const start = Date.parse("2026-01-01T00:00:00Z");
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 60_000);
      let release;
      const held = new Promise((resolveHold) => {
        release = resolveHold;
      });
      let requested;
      const rootRequested = new Promise((resolveRequest) => {
        requested = resolveRequest;
      });
      await page.route(/\/assets\/App-[^/]*\.js$/, async (route) => {
        requested();
        await held;
        await route.continue();
      });
      await page.goto(`${server.origin}/`);
      // The start-up script has set its watchdog by the time it asks for the root component.
      await rootRequested;
      await page.clock.runFor(11_999);
      assert.deepEqual(await commandNames(page), []);
      assert.equal(await text(page, "startup-title"), "Starting…");
      await page.clock.runFor(1);
      await page.waitForFunction(() => window.__calls.length === 1);
      assert.equal(await text(page, "startup-title"), "The interface could not load");
      assert.match(await text(page, "startup-detail"), /more than 12 seconds.* Select Reload to try again\.$/);
      release();
      await page.clock.resume();
      await page.locator("#app").waitFor({ state: "visible" });
      assert.deepEqual(readyCalls(await commandNames(page)), ["frontend_ready", "frontend_ready"]);
      assert.equal(await page.locator("#startup").isVisible(), false);
    } finally {
      await close();
    }
  });

  it("an inline script added to the page is blocked and reported", async () => {
    const { page, close } = await openPage();
    try {
      await page.goto(`${server.origin}/`);
      await page.locator("#app").waitFor({ state: "visible" });
      const outcome = await page.evaluate(async () => {
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true;";
        document.body.appendChild(script);
        await new Promise((done) => setTimeout(done, 200));
        return { ran: window.__inlineRan === true, violations: window.__violations };
      });
      assert.equal(outcome.ran, false);
      assert.ok(outcome.violations.some((entry) => entry.startsWith("script-src")), outcome.violations.join());
    } finally {
      await close();
    }
  });
});
