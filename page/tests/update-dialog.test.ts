import { afterEach, describe, expect, it } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import UpdateDialog from "../src/components/UpdateDialog.vue";
import { initialUpdateState } from "../src/update/state";
import { t } from "../src/app/texts";
import type { UpdateError } from "../src/i18n";
import type { UpdateState } from "../src/rules/records";

// The dialog's derived content for the states the updater can be in: the
// heading, the line under it, the progress, and the buttons with the
// events they send.

let wrapper: VueWrapper | undefined;
afterEach(() => wrapper?.unmount());

function dialog(fields: Partial<UpdateState>, props: { error?: UpdateError | null; busy?: boolean; desktop?: boolean; pending?: boolean } = {}) {
  const state = { ...initialUpdateState, revision: 1, ...fields };
  wrapper = mount(UpdateDialog, {
    props: { state, desktop: props.desktop ?? true, pending: props.pending ?? false, busy: props.busy ?? false, error: props.error ?? null, t },
    attachTo: document.body,
  });
  return wrapper;
}
const buttons = (view: VueWrapper) => view.findAll(".update-actions button").map((button) => button.text());
const offer = { version: "0.8.0" };

describe("the update dialog", () => {
  it.each([
    { label: "outside the application", fields: {}, props: { desktop: false }, heading: "Software update", text: "Check for updates is available in the desktop app.", buttons: ["Close"] },
    { label: "checking", fields: { phase: "checking" }, heading: "Checking for updates…", text: "", buttons: ["Close"] },
    { label: "up to date", fields: { phase: "upToDate" }, heading: "You’re up to date", text: "", buttons: ["Close"] },
    { label: "not configured", fields: { phase: "notConfigured" }, heading: "Software update", text: "Updates are not available for this build yet.", buttons: ["Close"] },
    { label: "an offer", fields: { phase: "available", ...offer }, heading: "Version 0.8.0 is available", text: "Skipped updates remain available here. Downloads do not start automatically.", buttons: ["Download update", "Skip this version"] },
    { label: "a skipped offer", fields: { phase: "available", ...offer, skipped: true }, heading: "Version 0.8.0 is available", text: "Skipped for now. You can download it anytime from Check for updates.", buttons: ["Download update", "Skip this version"] },
    { label: "an offer whose last download failed its signature", fields: { phase: "available", ...offer, errorCode: "verifyFailed" }, heading: "Could not download the update", text: "Download or signature verification failed. Nothing was installed. Try downloading again.", buttons: ["Download update", "Skip this version"] },
    { label: "the phase error without a code", fields: { phase: "error" }, heading: "Could not update", text: "Update status is unavailable. Please try again.", buttons: ["Try again", "Close"] },
    { label: "a failed check", fields: { phase: "error", errorCode: "checkFailed" }, heading: "Could not check for updates", text: "Could not check for updates. Check your connection and try again.", buttons: ["Try again", "Close"] },
    { label: "a failed install", fields: { phase: "ready", ...offer, errorCode: "installFailed" }, heading: "Could not install the update", text: "The installer could not start.", buttons: ["Install and restart", "Install when I close the app", "Decide later"] },
    { label: "a failed download", fields: { phase: "error", ...offer, errorCode: "downloadFailed" }, heading: "Could not download the update", text: "Download or signature verification failed. Nothing was installed. Try downloading again.", buttons: ["Download update", "Close"] },
    { label: "a refused schedule", fields: { phase: "ready", ...offer }, props: { error: "stateFailed" }, heading: "Could not update", text: "Update status is unavailable. Please try again.", buttons: ["Install and restart", "Install when I close the app", "Decide later"] },
    { label: "ready while the page is busy", fields: { phase: "ready", ...offer }, props: { busy: true }, heading: "Update ready to install", text: "Finish the current file operation before installing an update.", buttons: ["Install and restart", "Install when I close the app", "Decide later"] },
    { label: "scheduled", fields: { phase: "ready", ...offer, installOnExit: true }, heading: "Update ready to install", text: "The update will install when you close the app.", buttons: ["Install and restart", "Cancel scheduled installation", "Continue using the app"] },
    { label: "installing", fields: { phase: "installing", ...offer }, heading: "Starting the installer…", text: "Please wait while the app closes and the update starts.", buttons: [] },
    { label: "the store", fields: { channel: "microsoftStore", phase: "storeManaged" }, heading: "Software update", text: "Microsoft Store manages updates for this edition.", buttons: ["Close"] },
  ] as const)("$label", ({ fields, props, heading, text, buttons: expected }) => {
    const view = dialog(fields as Partial<UpdateState>, props ?? {});
    expect(view.get("#update-title").text()).toBe(heading);
    expect(view.text()).toContain(text);
    expect(buttons(view)).toEqual(expected);
  });

  it.each([
    { label: "ready", fields: { phase: "ready", ...offer }, props: {}, alert: false },
    { label: "ready, but the install failed", fields: { phase: "ready", ...offer, errorCode: "installFailed" }, props: {}, alert: true },
    { label: "up to date, but a command was refused", fields: { phase: "upToDate" }, props: { error: "stateFailed" }, alert: true },
    { label: "a failure outside the application", fields: { phase: "error" }, props: { desktop: false }, alert: false },
  ] as const)("the symbol: $label", ({ fields, props, alert }) => {
    const symbol = dialog(fields, props).get(".update-symbol");
    expect(symbol.classes("failed")).toBe(alert);
    expect(symbol.find(".lucide-circle-alert-icon").exists()).toBe(alert);
  });

  it.each([
    { label: "no total", downloaded: 5_000, total: null, indeterminate: true, sizes: "4.9 KB downloaded", percent: null },
    { label: "a total of 0", downloaded: 5_000, total: 0, indeterminate: true, sizes: "4.9 KB downloaded", percent: null },
    { label: "a third", downloaded: 1_000, total: 3_000, indeterminate: false, sizes: "1000 B / 2.9 KB", percent: "33%" },
    { label: "more than the total", downloaded: 4_000, total: 3_000, indeterminate: false, sizes: "3.9 KB / 2.9 KB", percent: "100%" },
  ])("downloading with $label", ({ downloaded, total, indeterminate, sizes, percent }) => {
    const view = dialog({ phase: "downloading", ...offer, downloadedBytes: downloaded, totalBytes: total });
    const bar = view.get(".progress-track");
    expect(bar.classes("update-indeterminate")).toBe(indeterminate);
    expect((view.get(".progress-bar").element as HTMLElement).style.width).toBe(indeterminate ? "35%" : percent);
    expect(view.get(".progress-labels span").text()).toBe(sizes);
    expect(view.find(".update-percent").exists() ? view.get(".update-percent").text() : null).toBe(percent);
  });

  it("sends its events, and never closes while installing", async () => {
    const ready = dialog({ phase: "ready", ...offer });
    await ready.get(".update-actions .button.primary").trigger("click");
    await ready.get(".update-actions .button.secondary").trigger("click");
    await ready.get(".modal-overlay").trigger("click");
    await ready.get(".update-dialog").trigger("keydown", { key: "Escape" });
    expect(Object.keys(ready.emitted())).toEqual(expect.arrayContaining(["install", "schedule", "close"]));
    expect(ready.emitted("schedule")).toEqual([[true]]);
    expect(ready.emitted("close")).toHaveLength(2);
    ready.unmount();

    const installing = dialog({ phase: "installing", ...offer });
    await installing.get(".dialog-close").trigger("click");
    await installing.get(".update-dialog").trigger("keydown", { key: "Escape" });
    await installing.get(".modal-overlay").trigger("click");
    expect(installing.emitted("close")).toBeUndefined();
  });

  it("shows the notes as plain text, except while checking or installing", () => {
    const notes = "<b>bold</b>\nsecond line";
    const view = dialog({ phase: "available", ...offer, notes });
    expect(view.get(".update-notes").text()).toBe(notes);
    expect(view.find(".update-notes b").exists()).toBe(false);
    view.unmount();
    expect(dialog({ phase: "installing", ...offer, notes }).find(".update-notes").exists()).toBe(false);
  });
});
