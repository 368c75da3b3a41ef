import { afterEach, describe, expect, it } from "vitest";
import { initialUpdateState } from "../src/app/updates";
import { wantsAutoOpen } from "../src/app/update-flows";
import type { UpdateState } from "../src/rules/records";
import { FakeHost, pageOn, settle } from "./fake-host";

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

describe("wantsAutoOpen", () => {
  it.each([
    { label: "an offer after a check", from: state({ phase: "checking" }), to: offer(), open: true },
    { label: "an offer of another version", from: offer({ version: "0.7.9" }), to: offer(), open: true },
    { label: "the same offer again", from: offer(), to: offer({ revision: 2 }), open: false },
    { label: "a skipped offer after a check", from: state({ phase: "checking" }), to: offer({ skipped: true }), open: false },
    { label: "a finished download", from: offer({ phase: "downloading" }), to: offer({ phase: "ready" }), open: true },
    { label: "ready again without a download", from: offer({ phase: "ready" }), to: offer({ phase: "ready", revision: 2 }), open: false },
    { label: "a failed install", from: offer({ phase: "installing" }), to: offer({ phase: "ready", errorCode: "installFailed" }), open: true },
    { label: "a failure of a ready update", from: offer({ phase: "ready" }), to: offer({ phase: "ready", errorCode: "storageFailed" }), open: true },
    { label: "an install refused as busy", from: offer({ phase: "installing" }), to: offer({ phase: "ready", errorCode: "busy" }), open: false },
    { label: "a failed check", from: state({ phase: "checking" }), to: state({ phase: "error", errorCode: "checkFailed" }), open: false },
  ])("$label: $open", ({ from, to, open }) => {
    expect(wantsAutoOpen(from, to)).toBe(open);
  });
});

describe("the update wiring of the page root", () => {
  it("opens the dialog for an offer only once the page is free: not busy, not on help, no maintenance dialog", async () => {
    const { host, page, state: root } = mounted(state(), "hold");
    await settle();
    root.scanning = true;
    page.root.navigate("help");
    host.release("check_for_updates", offer({ revision: 3 }));
    await settle();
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
  });

  it("from the menu: checks unless a download is under way or done, and does nothing while busy", async () => {
    const { host, page, state: root } = mounted(state({ phase: "ready", version: "0.8.0" }));
    await settle();
    await page.updates.openDialog();
    expect(root.updateDialogOpen).toBe(true);
    expect(host.callsOf("check_for_updates")).toEqual([]);
    page.updates.closeDialog();
    root.updateState = state({ revision: 5, phase: "upToDate" });
    root.statusLoading = true;
    await page.updates.openDialog();
    expect(root.updateDialogOpen).toBe(false);
    root.statusLoading = false;
    await page.updates.openDialog();
    expect(host.callsOf("check_for_updates")).toEqual([{ command: "check_for_updates", args: { manual: true } }]);
  });

  it("skip closes the dialog only when the state is skipped without an error", async () => {
    const { host, page, state: root } = mounted(offer());
    await settle();
    await page.updates.openDialog();
    host.answers.set("skip_update", Promise.reject("stateUnavailable"));
    await page.updates.skipOffered();
    expect(root.updateError).toBe("stateFailed");
    expect(root.updateDialogOpen).toBe(true);
    host.answers.set("skip_update", offer({ revision: 4, skipped: true, errorCode: "storageFailed" }));
    await page.updates.skipOffered();
    expect(root.updateDialogOpen).toBe(true);
    host.answers.set("skip_update", offer({ revision: 5, skipped: true }));
    await page.updates.skipOffered();
    expect(root.updateDialogOpen).toBe(false);
  });

  it("runs one command at a time; install and schedule wait for a free page", async () => {
    const { host, page, state: root } = mounted(state({ phase: "ready", version: "0.8.0" }));
    await settle();
    host.answers.set("download_update", "hold");
    const first = page.root.runUpdateCommand("download_update");
    await page.root.runUpdateCommand("download_update");
    expect(host.callsOf("download_update")).toHaveLength(1);
    host.release("download_update", state({ revision: 3, phase: "ready", version: "0.8.0" }));
    await first;
    root.identifying = true;
    await page.root.runUpdateCommand("install_update");
    await page.root.runUpdateCommand("set_update_install_on_exit", { enabled: true });
    expect(host.callsOf("install_update")).toEqual([]);
    expect(host.callsOf("set_update_install_on_exit")).toEqual([]);
  });
});
