import { afterEach, describe, expect, it } from "vitest";
import { describeError, TranslatedError } from "../src/app/errors";
import { closeBlockedMessage } from "../src/app/root";
import { switchLocale, t } from "../src/app/texts";
import { initialUpdateState } from "../src/update/state";
import { FakeHost, pageOn, settle } from "./fake-host";

const idleState = { ...initialUpdateState, revision: 1 };

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

function desktopPage(host = new FakeHost()) {
  host.answers.set("list_drives", []);
  host.answers.set("get_update_state", idleState);
  host.answers.set("check_for_updates", { ...idleState, revision: 2, phase: "upToDate" });
  const page = pageOn(host);
  stop = page.stop;
  return { host, page, state: page.root.state };
}

describe("navigation and the back stack", () => {
  it("returns through the views it came from, and never below the library", () => {
    const { page, state } = desktopPage();
    page.root.navigate("diagnose");
    page.root.navigate("history");
    expect(state.backStack).toEqual(["library", "diagnose"]);
    page.root.goBack();
    expect(state.view).toBe("diagnose");
    page.root.goBack();
    page.root.goBack();
    expect(state.view).toBe("library");
    expect(state.backStack).toEqual([]);
  });

  it("navigating to the shown view only closes the tools menu; the library empties the stack", () => {
    const { page, state } = desktopPage();
    page.root.navigate("diagnose");
    state.toolsMenuOpen = true;
    page.root.navigate("diagnose");
    expect(state.toolsMenuOpen).toBe(false);
    expect(state.backStack).toEqual(["library"]);
    page.root.navigate("history");
    page.root.navigate("library");
    expect(state.backStack).toEqual([]);
  });

  it("help keeps the view it was opened from as the effective view, so the device path stays the target", async () => {
    const { page, state } = desktopPage();
    state.sourceFolder = "/music";
    state.targetPath = "/media/usb";
    page.root.navigate("diagnose");
    await page.root.openHelp();
    expect(state.view).toBe("help");
    expect(page.root.effectiveView.value).toBe("diagnose");
    expect(page.root.devicePath.value).toBe("/media/usb");
  });

  it("does nothing while busy: no view change, no back, no language change", () => {
    const { page, state } = desktopPage();
    state.scanning = true;
    page.root.navigate("diagnose");
    page.root.openAbout();
    page.root.changeLanguage("ja");
    expect(state.view).toBe("library");
    expect(state.aboutKey).toBe(0);
    expect(t("取消")).toBe("Cancel");
  });

  it("entering the test view with an empty drive list lists the drives again", async () => {
    const { host, page } = desktopPage();
    page.mount();
    await settle();
    expect(host.callsOf("list_drives")).toHaveLength(1);
    page.root.navigate("diagnose");
    await settle();
    expect(host.callsOf("list_drives")).toHaveLength(2);
  });
});

describe("the mount", () => {
  it("lists drives, subscribes to updates, asks for a running write and the update state, checks once when idle, and subscribes to close-blocked", async () => {
    const { host, page } = desktopPage();
    page.mount();
    await settle();
    expect(host.calls).toEqual([
      { command: "list_drives", args: undefined },
      { command: "listen", args: { event: "update-state" } },
      { command: "get_operation_state", args: undefined },
      { command: "get_update_state", args: undefined },
      { command: "check_for_updates", args: { manual: false } },
      { command: "listen", args: { event: "operation-close-blocked" } },
    ]);
    expect(page.root.state.updateState.phase).toBe("upToDate");
  });

  // The host tells a refused close itself until the page listens: the page
  // listens once it can tell one, on screen in place of its start-up card.
  it("subscribes to close-blocked only once the interface is on screen", async () => {
    let shown!: () => void;
    const host = new FakeHost();
    host.answers.set("list_drives", []);
    host.answers.set("get_update_state", idleState);
    const page = pageOn(host, undefined, undefined, new Promise<void>((resolve) => (shown = resolve)));
    stop = page.stop;
    page.mount();
    await settle();
    expect(host.callsOf("listen")).toEqual([{ command: "listen", args: { event: "update-state" } }]);
    shown();
    await settle();
    expect(host.callsOf("listen")).toContainEqual({ command: "listen", args: { event: "operation-close-blocked" } });
  });

  it("in a plain browser sends nothing and subscribes to nothing", async () => {
    const { host, page } = desktopPage(new FakeHost(false));
    page.mount();
    await settle();
    expect(host.calls).toEqual([]);
  });

  it("shows the close-blocked notice, except while an update installs", async () => {
    const { host, page, state } = desktopPage();
    page.mount();
    await settle();
    state.operationKind = "prepare";
    host.emit("operation-close-blocked", null);
    expect(page.root.notice.text).toBe(t(closeBlockedMessage));
    // A refusal that comes when the write has ended is told no more.
    page.root.notice.set("");
    state.operationKind = null;
    host.emit("operation-close-blocked", null);
    await settle();
    expect(page.root.notice.text).toBe("");
    state.updateState = { ...state.updateState, phase: "installing", version: "0.8.0" } as typeof state.updateState;
    host.emit("operation-close-blocked", null);
    expect(page.root.notice.text).toBe("");
  });
});

describe("describeError", () => {
  it.each([
    { label: "a maintenance code with a path", error: "maintenance:collision: \\\\?\\E:\\Music\\a.mp3", en: "A filename is already in use. No existing file will be replaced. Check this folder before trying again. E:\\Music\\a.mp3" },
    { label: "a maintenance code alone", error: "maintenance:collision", en: "A filename is already in use. No existing file will be replaced. Check this folder before trying again." },
    {
      label: "a maintenance code with the two paths that clash, each on a line",
      error: "maintenance:duplicate: /media/you/USB/Mixed Case/Track.MP3\n/media/you/USB/Mixed Case/track.mp3",
      en: "A selected path, filename or file type is unsupported. Links cannot be renamed. Check your selection.\n/media/you/USB/Mixed Case/Track.MP3\n/media/you/USB/Mixed Case/track.mp3",
    },
    { label: "an invalid reply", error: new Error("maintenance.invalidResponse"), en: "The app returned an invalid filename-change result. Nothing is reported as complete." },
    { label: "a native text", error: "操作已取消。", en: "The operation was cancelled." },
    { label: "a native frame with a verbatim path", error: "无法访问 \\\\?\\E:\\Mix：denied", en: "Could not access E:\\Mix: denied" },
    { label: "an unknown text", error: "something else", en: "something else" },
  ])("$label", ({ error, en }) => {
    expect(describeError(error)).toBe(en);
  });

  it("a TranslatedError follows a later change of language", () => {
    const { page } = desktopPage();
    const failure = new TranslatedError(() => t("操作已取消，尚未开始写入。"));
    expect(failure.name).toBe("TranslatedError");
    page.root.operationError.set(() => describeError(failure));
    expect(page.root.operationError.text).toBe("The operation was cancelled before anything was written.");
    page.root.changeLanguage("zh-CN");
    expect(page.root.operationError.text).toBe("操作已取消，尚未开始写入。");
  });
});

describe("message slots", () => {
  it("keep one message per view and mode; a captured writer writes where its flow started", () => {
    const { page, state } = desktopPage();
    const write = page.root.notice.capture();
    state.mode = "copy";
    expect(page.root.notice.text).toBe("");
    write("for organize");
    expect(page.root.notice.text).toBe("");
    state.mode = "maintain";
    expect(page.root.notice.text).toBe("for organize");
  });
});
