// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import type { UpdateState } from "../src/rules/records";
import { describeUpdate } from "../src/update/dialog";
import { opensDialogByItself, UpdateSession, type UpdateSnapshot } from "../src/update/session";
import { fakeHost, refuse, storeState, updateState, type FakeHost } from "./update-fakes";

const offer = { phase: "available", version: "1.0.0", notes: "Faster scans.\n<b>not markup</b>" } as const;
const ready = { ...offer, phase: "ready", downloadedBytes: 4000, totalBytes: 4000 } as const;
// What every start in the program sends.
const read = ["listen", "get_update_state"];

function start(host: FakeHost, options: { desktop?: boolean; busy?: () => boolean } = {}) {
  const snapshots: UpdateSnapshot[] = [];
  const session = new UpdateSession({
    bridge: host.bridge,
    desktop: options.desktop ?? true,
    isBusy: options.busy ?? (() => false),
    onChange: (snapshot) => snapshots.push(snapshot),
  });
  return { session, snapshots, sent: () => host.calls.map((call) => call.command) };
}

describe("start of the page", () => {
  it.each<{ label: string; initial: UpdateState; desktop?: boolean; sent: string[] }>([
    { label: "idle gives the automatic check", initial: updateState(), sent: [...read, "check_for_updates"] },
    { label: "an earlier check gives none", initial: updateState({ phase: "upToDate" }), sent: read },
    { label: "a download kept from before gives none", initial: updateState(ready), sent: read },
    { label: "the store channel gives none", initial: storeState, sent: read },
    { label: "a plain browser sends nothing", initial: updateState(), desktop: false, sent: [] },
  ])("$label", async ({ initial, desktop, sent }) => {
    const host = fakeHost(initial);
    host.answer("check_for_updates", updateState({ revision: 2, phase: "checking" }));
    const page = start(host, { desktop });
    await page.session.initialize();
    expect(page.sent()).toEqual(sent);
    if (sent.includes("check_for_updates")) expect(host.calls.at(-1)?.args).toEqual({ manual: false });
  });

  it("a failed start shows stateFailed, and the next command starts again", async () => {
    const host = fakeHost();
    host.answer("get_update_state", refuse("stateUnavailable"));
    const page = start(host);
    await page.session.initialize();
    expect(page.session.snapshot.error).toBe("stateFailed");
    expect(describeUpdate(page.session.snapshot.state, page.session.snapshot.error, true).errorKey).toBe("update.stateFailed");

    host.answer("get_update_state", updateState({ phase: "upToDate" }));
    host.answer("check_for_updates", updateState({ revision: 2, phase: "checking" }));
    await page.session.check();
    expect(page.session.snapshot).toMatchObject({ error: null, pending: false, state: { phase: "checking" } });
    expect(page.sent()).toEqual([...read, "unlisten", ...read, "check_for_updates"]);
  });
});

describe("the update journey", () => {
  it("checks, offers, downloads with progress, ignores a stale event and ends ready", async () => {
    const host = fakeHost();
    host.answer("check_for_updates", updateState({ revision: 2, phase: "checking" }));
    const page = start(host);
    await page.session.initialize();
    expect(page.session.snapshot.autoOpen).toBe(false);

    host.emit(updateState({ revision: 3, ...offer }));
    expect(page.session.snapshot).toMatchObject({ autoOpen: true, state: { phase: "available" } });
    expect(page.session.openDialog()).toBe(true);
    expect(page.session.snapshot.autoOpen).toBe(false);
    await vi.waitFor(() => expect(page.session.snapshot.pending).toBe(false));
    expect(host.calls.at(-1)).toEqual({ command: "check_for_updates", args: { manual: true } });

    host.answer("download_update", updateState({ revision: 4, ...offer, phase: "downloading" }));
    await page.session.download();
    const percents: (number | null)[] = [];
    for (const [revision, downloadedBytes] of [[5, 1000], [6, 2500]] as const) {
      host.emit(updateState({ revision, ...offer, phase: "downloading", downloadedBytes, totalBytes: 4000 }));
      percents.push(describeUpdate(page.session.snapshot.state, null, true).percent);
    }
    host.emit(updateState({ revision: 4, ...offer, phase: "downloading" }));
    expect(page.session.snapshot.state.revision).toBe(6);
    expect(percents).toEqual([25, 62]);

    host.emit(updateState({ revision: 7, ...ready }));
    expect(page.session.snapshot).toMatchObject({ autoOpen: true, state: { phase: "ready" } });
    expect(describeUpdate(page.session.snapshot.state, null, true)).toMatchObject({
      heading: "update.ready",
      headingVersion: "1.0.0",
      symbol: "check",
      notes: "Faster scans.\n<b>not markup</b>",
    });
  });

  it("schedules the install on exit and cancels it", async () => {
    const host = fakeHost(updateState(ready));
    const page = start(host);
    await page.session.initialize();
    host.answer("set_update_install_on_exit", (args) =>
      updateState({ revision: args?.enabled ? 2 : 3, ...ready, installOnExit: args?.enabled === true }),
    );
    await page.session.setInstallOnExit(true);
    expect(page.session.snapshot.state.installOnExit).toBe(true);
    await page.session.setInstallOnExit(false);
    expect(page.session.snapshot.state.installOnExit).toBe(false);
    expect(host.calls.slice(2)).toEqual([
      { command: "set_update_install_on_exit", args: { enabled: true } },
      { command: "set_update_install_on_exit", args: { enabled: false } },
    ]);
  });

  const send = {
    install_update: (session: UpdateSession) => session.installNow(),
    set_update_install_on_exit: (session: UpdateSession) => session.setInstallOnExit(true),
  };
  it.each<[string, keyof typeof send, string, string, string, string]>([
    ["install refused as busy", "install_update", "busy", "busy", "update.busy", "update.failedInstall"],
    ["install refused for another copy", "install_update", "otherInstance", "otherInstance", "update.otherInstance", "update.failedInstall"],
    ["install refused as not ready", "install_update", "notReady", "stateFailed", "update.stateFailed", "update.failed"],
    ["scheduling refused as not ready", "set_update_install_on_exit", "notReady", "stateFailed", "update.stateFailed", "update.failed"],
  ])("%s: the error is kept and shown, the state stays", async (_label, command, code, error, key, heading) => {
    const host = fakeHost(updateState(ready));
    const page = start(host);
    await page.session.initialize();
    host.answer(command, refuse(code));
    await send[command](page.session);
    expect(page.session.snapshot).toEqual({ state: updateState(ready), pending: false, error, autoOpen: false });
    expect(describeUpdate(page.session.snapshot.state, page.session.snapshot.error, true)).toMatchObject({
      failed: true,
      errorKey: key,
      heading,
      symbol: "alert",
    });
  });

  it("sends no install step while the page is busy", async () => {
    const host = fakeHost(updateState(ready));
    const page = start(host, { busy: () => true });
    await page.session.initialize();
    await page.session.installNow();
    await page.session.setInstallOnExit(true);
    expect(page.session.openDialog()).toBe(false);
    expect(page.sent()).toEqual(read);
  });

  it.each<[string, UpdateState | ReturnType<typeof refuse>, boolean, string | null, string | null]>([
    ["a skip closes the dialog", updateState({ revision: 2, ...offer, skipped: true }), true, null, null],
    [
      "a skip that could not be saved stays open",
      updateState({ revision: 2, ...offer, errorCode: "storageFailed" }),
      false,
      null,
      "update.storageFailed",
    ],
    ["a refused skip stays open", refuse("notAvailable"), false, "stateFailed", "update.stateFailed"],
  ])("%s", async (_label, reply, closes, error, key) => {
    const host = fakeHost(updateState(offer));
    const page = start(host);
    await page.session.initialize();
    expect(page.session.snapshot.autoOpen).toBe(true);
    host.answer("skip_update", reply);
    await expect(page.session.skip()).resolves.toBe(closes);
    expect(page.session.snapshot.error).toBe(error);
    expect(page.session.snapshot.autoOpen).toBe(!closes);
    const summary = describeUpdate(page.session.snapshot.state, page.session.snapshot.error, true);
    expect(summary.failed ? summary.errorKey : null).toBe(key);
  });

  it("on the store channel sends nothing after the state", async () => {
    const host = fakeHost(storeState);
    const page = start(host);
    await page.session.initialize();
    expect(page.session.openDialog()).toBe(true);
    await page.session.check();
    await page.session.download();
    await page.session.skip();
    await page.session.installNow();
    await page.session.setInstallOnExit(true);
    await vi.waitFor(() => expect(page.session.snapshot.pending).toBe(false));
    expect(page.sent()).toEqual(read);
    expect(page.session.snapshot).toEqual({ state: storeState, pending: false, error: null, autoOpen: false });
  });

  it("runs one command at a time and none while installing", async () => {
    const host = fakeHost(updateState({ phase: "upToDate" }));
    const page = start(host);
    await page.session.initialize();
    let release: (value: unknown) => void = () => {};
    host.answer("check_for_updates", () => new Promise((resolve) => (release = resolve)));
    const checking = page.session.check();
    await vi.waitFor(() => expect(page.session.snapshot.pending).toBe(true));
    await page.session.download();
    release(updateState({ revision: 2, phase: "checking" }));
    await checking;
    host.emit(updateState({ revision: 3, ...ready, phase: "installing" }));
    await page.session.check();
    await page.session.installNow();
    expect(page.sent()).toEqual(["listen", "get_update_state", "check_for_updates"]);
  });

  it("opening the dialog during a download or when ready shows it without checking", async () => {
    const host = fakeHost(updateState(ready));
    const page = start(host);
    await page.session.initialize();
    expect(page.session.openDialog()).toBe(true);
    expect(page.sent()).toEqual(read);
  });

  it("after dispose nothing changes", async () => {
    const host = fakeHost(updateState({ phase: "upToDate" }));
    const page = start(host);
    await page.session.initialize();
    const seen = page.snapshots.length;
    page.session.dispose();
    host.emit(updateState({ revision: 2, ...offer }));
    await page.session.check();
    expect(page.snapshots.length).toBe(seen);
    expect(page.sent()).toEqual(["listen", "get_update_state", "unlisten"]);
  });
});

describe("opensDialogByItself", () => {
  const checking = updateState({ phase: "checking" });
  it.each<[string, UpdateState, UpdateState, boolean]>([
    ["an offer after a check", checking, updateState(offer), true],
    ["a skipped offer after a check", checking, updateState({ ...offer, skipped: true }), false],
    ["the same offer again", updateState(offer), updateState({ ...offer, errorCode: null, revision: 2 }), false],
    ["an offer of another version", updateState(offer), updateState({ ...offer, version: "1.1.0" }), true],
    ["a finished download", updateState({ ...offer, phase: "downloading" }), updateState(ready), true],
    ["ready again", updateState(ready), updateState({ ...ready, installOnExit: true }), false],
    [
      "a failed install",
      updateState({ ...ready, phase: "installing" }),
      updateState({ ...offer, errorCode: "verifyFailed" }),
      true,
    ],
    ["a close refused by another copy", updateState(ready), updateState({ ...ready, errorCode: "otherInstance" }), true],
    ["a close refused while a copy runs", updateState(ready), updateState({ ...ready, errorCode: "busy" }), false],
    [
      "a failed download",
      updateState({ ...offer, phase: "downloading" }),
      updateState({ ...offer, errorCode: "downloadFailed" }),
      false,
    ],
  ])("%s: %s", (_label, previous, next, opens) => {
    expect(opensDialogByItself(previous, next)).toBe(opens);
  });
});

describe("describeUpdate", () => {
  it.each<[string, number, number | null, number | null]>([
    ["a quarter", 1000, 4000, 25],
    ["rounded down", 29, 100, 29],
    ["an unknown size", 500, null, null],
    ["a size of 0", 500, 0, null],
    ["more than announced", 5000, 4000, 100],
  ])("percent of %s", (_label, downloadedBytes, totalBytes, percent) => {
    const state = updateState({ ...offer, phase: "downloading", downloadedBytes, totalBytes });
    expect(describeUpdate(state, null, true).percent).toBe(percent);
  });

  it.each<[string, Partial<UpdateState>, string | null, boolean, Record<string, unknown>]>([
    ["outside the program", { phase: "checking" }, null, false, { heading: "update.title", symbol: "spinner" }],
    ["checking, without notes", { ...offer, phase: "checking" }, null, true, { heading: "update.checking", notes: null }],
    ["up to date", { phase: "upToDate" }, null, true, { heading: "update.upToDate", symbol: "check", failed: false }],
    ["an offer", offer, null, true, { heading: "update.available", headingVersion: "1.0.0", symbol: "refresh" }],
    ["installing", { ...ready, phase: "installing" }, null, true, { heading: "update.installing", notes: null }],
    ["not configured", { phase: "notConfigured" }, null, true, { heading: "update.title", failed: false }],
    [
      "an error without a code",
      { phase: "error" },
      null,
      true,
      { failed: true, errorKey: "update.stateFailed", failureAction: "check" },
    ],
    [
      "a failed signature check",
      { ...offer, errorCode: "verifyFailed" },
      null,
      true,
      { failed: true, heading: "update.failedDownload", symbol: "alert", errorKey: "update.downloadFailed", failureAction: "download" },
    ],
    [
      "a page-side error before the stored one",
      { ...offer, errorCode: "downloadFailed" },
      "busy",
      true,
      { errorKey: "update.busy", failureAction: "check" },
    ],
  ])("%s", (_label, change, error, desktop, expected) => {
    expect(describeUpdate(updateState(change), error as never, desktop)).toMatchObject(expected);
  });
});
