import { afterEach, describe, expect, it } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import { nextTick } from "vue";
import LibraryView from "../src/views/LibraryView.vue";
import { pageKey } from "../src/app/page";
import { switchLocale } from "../src/app/texts";
import { scanOrderNote } from "../src/rules/records";
import { FakeHost, pageOn, settle } from "./fake-host";
import { libraryTrack } from "./library-track";

// The scan's notices as the library view shows them: every native text
// translated whole, the reason that the tag reader gives included.

let wrapper: VueWrapper | undefined;
let stop: (() => void) | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  stop?.();
  stop = undefined;
  switchLocale("en");
});

const unreadable = "无法读取音频标签/时长（文件仍在列表中）：Fake.MP3；无法识别音频格式，或文件已损坏。";

async function scannedLibrary() {
  const host = new FakeHost();
  host.answers.set("pickFolder", "/music");
  host.answers.set("scan_library", {
    rootPath: "/music",
    tracks: [libraryTrack("a")],
    skippedMetadata: 0,
    warnings: [scanOrderNote, unreadable, "未跟随符号链接：/music/link.mp3"],
  });
  host.answers.set("get_maintenance_status", { state: "none", canRestore: false, recordPath: null });
  host.answers.set("identify_device", null);
  const page = pageOn(host);
  stop = page.stop;
  await page.library.chooseSourceFolder();
  await settle();
  wrapper = mount(LibraryView, { global: { provide: { [pageKey as symbol]: page } } });
  await nextTick();
  return wrapper;
}

const notices = (view: VueWrapper) => view.findAll(".scan-warning").map((notice) => notice.text());

describe("the scan notices", () => {
  it.each([
    {
      language: "en",
      expected: [
        "Could not read tags or duration; the file remains in the list: Fake.MP3; The audio format is not recognized, or the file is damaged.",
        "Skipped a symbolic link: /music/link.mp3",
      ],
    },
    {
      language: "fr",
      expected: [
        "Impossible de lire les tags ou la durée\u00a0; le fichier reste dans la liste\u00a0: Fake.MP3\u00a0; Format audio non reconnu, ou fichier endommagé.",
        "Lien symbolique ignoré\u00a0: /music/link.mp3",
      ],
    },
  ])("read in $language, the tag reader's reason too", async ({ language, expected }) => {
    const view = await scannedLibrary();
    switchLocale(language);
    await nextTick();
    expect(notices(view)).toEqual(expected);
  });
});
