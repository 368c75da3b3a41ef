// @vitest-environment node
// Every message, however its text is built, reads in the language chosen
// after it was shown.
import { afterEach, describe, expect, it } from "vitest";
import { computed } from "vue";
import { describeError } from "../src/app/errors";
import { messageText } from "../src/app/state";
import { switchLocale } from "../src/app/texts";
import type { Drive, LibraryScan } from "../src/rules/records";
import { FakeHost, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  switchLocale("en");
});

const usb: Drive = {
  name: "STICK",
  mountPoint: "/media/usb",
  fileSystem: "exFAT",
  totalBytes: 32_000_000,
  availableBytes: 20_000_000,
  removable: true,
  volumeId: "{AAAA}",
  volumeSerial: "1A2B-3C4D",
};
// Formatted without a partition table: it can never be remembered.
const tiny: Drive = { ...usb, name: "TINY", mountPoint: "/media/tiny", volumeId: null, availableBytes: 18_432 };
const music: Drive = { ...usb, name: "MUSIC", mountPoint: "/music", volumeId: "{BBBB}", volumeSerial: "5E6F-7A8B" };

const scan: LibraryScan = {
  rootPath: "/music",
  tracks: [libraryTrack("a", { sizeBytes: 4_000_000 }), libraryTrack("CON", { sizeBytes: 3_000_000 })],
  skippedMetadata: 0,
  warnings: [],
};

/** A page with the music folder scanned and identified; `drives` are the volumes as they are now. */
async function musicPage() {
  const drives = [music, usb, tiny].map((drive) => ({ ...drive }));
  const host = new FakeHost();
  host.answers.set("list_drives", () => drives.map((drive) => ({ ...drive })));
  host.answers.set("scan_library", scan);
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("identify_device", ({ path }: { path: string }) => ({ ...(drives.find((drive) => drive.mountPoint === path) ?? music) }));
  host.answers.set("pickFolder", "/music");
  const page = pageOn(host);
  stop = page.stop;
  await page.library.chooseSourceFolder();
  await settle();
  return { host, page, state: page.root.state, drives };
}

describe("every message reads in the language chosen after it was shown", () => {
  it("a failure described once in French reads in English after the switch, in a computed value too", async () => {
    switchLocale("fr");
    const { host, page, state } = await musicPage();
    host.answers.set("get_maintenance_status", () => Promise.reject("maintenance:volumeUnidentified: serial"));
    await page.loadMaintenanceStatus();
    page.library.commitPosition("a", "9");
    page.root.deviceMessage.set(() => describeError("maintenance:collision"));
    const shown = computed(() => [messageText(state.statusError), messageText(state.orderNotice), page.root.deviceMessage.text]);
    expect(shown.value[0]).toMatch(/^Le numéro de série de ce lecteur est illisible/);
    expect(shown.value[1]).toMatch(/^Saisissez/);

    switchLocale("en");
    expect(shown.value).toEqual([
      "This drive’s serial number cannot be read, so a change made here could not be reliably undone later. Nothing was changed. Copying to a new folder still works.",
      "Enter a whole-number position from 1 to 2.",
      "A filename is already in use. No existing file will be replaced. Check this folder before trying again.",
    ]);
  });
});
