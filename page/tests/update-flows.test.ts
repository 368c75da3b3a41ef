import { afterEach, describe, expect, it } from "vitest";
import { initialUpdateState } from "../src/update/state";
import type { UpdateState } from "../src/rules/records";
import { FakeHost, pageOn, settle } from "./fake-host";

// The root's side of the update session: when the dialog opens by itself,
// and what the menu item does.

const state = (fields: Partial<UpdateState> = {}): UpdateState => ({ ...initialUpdateState, revision: 1, ...fields });
const offer = (fields: Partial<UpdateState> = {}) => state({ phase: "available", version: "0.8.0", ...fields });

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
});

function mounted(first: UpdateState, check: unknown = state({ revision: 2, phase: "upToDate" })) {
  const host = new FakeHost();
  host.answers.set("list_drives", []);
  host.answers.set("get_update_state", first);
  host.answers.set("check_for_updates", check);
  const page = pageOn(host);
  stop = page.stop;
  page.mount();
  return { host, page, state: page.root.state };
}

describe("the update wiring of the page root", () => {
  it("opens the dialog for an offer only once the page is free: not busy, not on help, no maintenance dialog", async () => {
    const { host, page, state: root } = mounted(state(), "hold");
    await settle();
    root.scanning = true;
    host.release("check_for_updates", offer({ revision: 3 }));
    await settle();
    expect(root.updateAutoOpen).toBe(true);
    expect(root.updateDialogOpen).toBe(false);
    root.scanning = false;
    page.root.navigate("help");
    root.dialogKind = "preview";
    await settle();
    expect(root.updateDialogOpen).toBe(false);
    root.dialogKind = null;
    page.root.goBack();
    await settle();
    expect(root.updateDialogOpen).toBe(true);
    expect(root.updateAutoOpen).toBe(false);
    expect(root.toolsMenuOpen).toBe(false);
  });

  it("the menu item opens the dialog and checks, and does nothing while busy", async () => {
    const { host, page, state: root } = mounted(state({ phase: "upToDate" }));
    await settle();
    root.statusLoading = true;
    page.updates.openDialog();
    expect(root.updateDialogOpen).toBe(false);
    root.statusLoading = false;
    root.toolsMenuOpen = true;
    page.updates.openDialog();
    await settle();
    expect(root.updateDialogOpen).toBe(true);
    expect(root.toolsMenuOpen).toBe(false);
    expect(host.callsOf("check_for_updates")).toEqual([{ command: "check_for_updates", args: { manual: true } }]);
  });

  it("skip closes the dialog only when the state is then skipped without an error", async () => {
    const { host, page, state: root } = mounted(offer());
    await settle();
    page.updates.openDialog();
    await settle();
    host.answers.set("skip_update", offer({ revision: 4, skipped: true, errorCode: "storageFailed" }));
    await page.updates.skipOffered();
    expect(root.updateDialogOpen).toBe(true);
    host.answers.set("skip_update", offer({ revision: 5, skipped: true }));
    await page.updates.skipOffered();
    expect(root.updateDialogOpen).toBe(false);
  });
});
