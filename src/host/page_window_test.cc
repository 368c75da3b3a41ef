// What the page shows in the real window after real commands, checked
// against the files on disk and against the window's own layout: a copy of
// large files stopped inside a file names the file it left unfinished, one
// stopped while a file is read back does not call that whole file
// incomplete, the test view's error box comes into view below the sticky
// header, the scan's notices opened at 1280x800 leave the copy button in
// view, the "More" menu closes when Tab leaves it, and a typed move in
// French at 860x600 leaves the moved row in view. The page's controls are
// found by class and by file name, never by a text in one of the page's
// languages. Snapshots are kept beside the window suite's other output.
// Without a display every test is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "engines.h"
#include "platform/file_system.h"
#include "scan/testing/audio_fixtures.h"
#include "testing/copy_gate.h"
#include "testing/page_window.h"

namespace vm::host {
namespace {

namespace fs = std::filesystem;
using test_support::click;
using test_support::kPatience;
using test_support::PageWindow;
using test_support::press_key;
using test_support::spin_for;
using test_support::spin_until;
using test_support::type;
using test_support::wait_for;

class PageWindowTest : public test_support::RealWindowTest {
 protected:
  // A folder of `names`, each an MP3 of `frames` frames (2,400 frames are
  // about 1 MB), titled by its name.
  static fs::path music_folder(const std::string& folder, const std::vector<std::string>& names,
                               unsigned frames = 2400) {
    const fs::path music = root() / folder;
    fs::create_directories(music);
    for (const std::string& name : names) {
      std::ofstream(music / name, std::ios::binary) << scan::testing::mp3_bytes({{"TITLE", name}}, frames);
    }
    return music;
  }
};

std::string page_text(PageWindow& window) { return window.eval("return document.body.innerText;"); }

// The box of the element of `selector` in the viewport, with the viewport's size.
nlohmann::json box_of(PageWindow& window, const std::string& selector) {
  return nlohmann::json::parse(window.eval(
      "const r = document.querySelector(" + vm::json_quote(selector) + ").getBoundingClientRect();"
      "return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: innerWidth, height: innerHeight };"));
}

// The bytes of the file at `path`.
std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Waits until the page has laid out and painted what it last changed.
void wait_for_frames(PageWindow& window) {
  window.eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 1;");
}

bool inside_viewport(const nlohmann::json& box) {
  return box["top"].get<double>() >= 0 && box["left"].get<double>() >= 0 &&
         box["bottom"].get<double>() <= box["height"].get<double>() &&
         box["right"].get<double>() <= box["width"].get<double>();
}

void keep_snapshot(PageWindow& window, const std::string& name) {
  spin_for(0.3);
  EXPECT_TRUE(test_support::save_snapshot(window.view(), fs::current_path() / name)) << name;
}

// Chooses `music` as the library in the real picker and switches to copying
// to `target`, chosen in the real picker too; with `folder`, into a new
// folder of that name.
void set_up_copy(PageWindow& window, const fs::path& music, std::size_t tracks, const fs::path& target,
                 const std::string& folder) {
  click(window, ".empty-state .button.primary");
  test_support::answer_chooser(music);
  ASSERT_TRUE(wait_for(window, "document.querySelectorAll('.track-row').length === " + std::to_string(tracks)))
      << page_text(window);
  click(window, ".organize-modes button:nth-child(2)");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-panel') !== null")) << page_text(window);
  click(window, ".copy-panel .destination-row .button");
  test_support::answer_chooser(target);
  // The new target is identified first; the name field takes input once that is done.
  ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-destination') !== null && "
                               "!document.querySelector('.subfolder-input').disabled"))
      << page_text(window);
  if (folder.empty()) return;
  window.eval("document.querySelector('.advanced-options').open = true; return 1;");
  type(window, ".subfolder-input", folder);
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.copy-action').disabled")) << page_text(window);
}

// Makes `code` the page's language, as a person does in the language menu.
// The choice is kept in the page storage that the suite's windows share.
void choose_language(PageWindow& window, const std::string& code) {
  click(window, ".language-trigger");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.language-options') !== null"));
  click(window, ".language-option[data-code=\"" + code + "\"]");
  ASSERT_TRUE(wait_for(window, "document.documentElement.lang === '" + code + "'")) << page_text(window);
}

// A gate that holds a copy at the first event for which `stop_at` holds.
std::shared_ptr<test_support::CopyGate> gate_at(std::function<bool(const nlohmann::json& event)> stop_at) {
  return std::make_shared<test_support::CopyGate>([stop_at = std::move(stop_at)](std::string_view payload) {
    const nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
    return event.is_object() && stop_at(event);
  });
}

// Starts the copy set up in `window`, presses Cancel once `gate` holds the
// copy, lets it go on, and waits until the box of the stop has the focus.
void stop_held_copy(PageWindow& window, test_support::CopyGate& gate) {
  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate.reached(); }, kPatience)) << page_text(window);
  ASSERT_TRUE(wait_for(window, "document.querySelector('.operation-cancel') !== null"));
  click(window, ".operation-cancel");
  ASSERT_TRUE(spin_until([&] { return window.was_sent("cancel_operation"); }, kPatience));
  gate.release();
  ASSERT_TRUE(wait_for(window, "document.activeElement?.matches('.operation-stopped')")) << page_text(window);
}

// What the box of the stop says.
std::string stopped_text(PageWindow& window) {
  return nlohmann::json::parse(
      window.eval("return document.querySelector('.operation-stopped .message-detail').textContent;"));
}

// The copy manifest in `folder`, read.
nlohmann::json manifest_in(const fs::path& folder) {
  std::ifstream file(folder / "USB-Velmarine-manifest.json");
  return nlohmann::json::parse(file, nullptr, false);
}

// A copy of three large files stopped while the first one is being written:
// the file stays on the drive under its name, cut short (the copy never
// deletes), and the outcome names it as unfinished, says that no file was
// completed, and names the folder once.
TEST_F(PageWindowTest, StoppedCopyOfLargeFilesNamesTheFileItLeftUnfinished) {
  // About 8 MB each: many blocks of the copy.
  const std::vector<std::string> names = {"a-first.mp3", "b-second.mp3", "c-third.mp3"};
  const fs::path music = music_folder("stopped-music", names, 20'000);
  const fs::path target = root() / "stopped-target";
  fs::create_directories(target);
  // Held at the first event that reports written bytes of the first file.
  auto gate = gate_at([](const nlohmann::json& event) {
    return event.value("completedFiles", std::uint64_t{1}) == 0 && event.value("copiedBytes", std::uint64_t{0}) > 0;
  });
  PageWindow window(test_support::gate_copies(app::real_engines(platform::real_file_system()), gate),
                    test_support::sized_config(1280, 800));
  ASSERT_TRUE(window.start_and_wait_ready());
  set_up_copy(window, music, names.size(), target, "Large");
  if (HasFatalFailure()) return;
  stop_held_copy(window, *gate);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(inside_viewport(box_of(window, ".operation-stopped")));
  keep_snapshot(window, "page-window-stopped-inside-a-file.png");

  // On disk: the folder and the first file, cut short; no file verified.
  const fs::path folder = target / "Large";
  const fs::path unfinished = folder / "000001_JVX_a-first.mp3";
  ASSERT_TRUE(fs::exists(unfinished));
  EXPECT_GT(fs::file_size(unfinished), 0u);
  EXPECT_LT(fs::file_size(unfinished), fs::file_size(music / "a-first.mp3"));
  EXPECT_FALSE(fs::exists(folder / "000002_JVX_b-second.mp3"));
  const nlohmann::json manifest = manifest_in(folder);
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["files"], nlohmann::json::array());

  // The outcome: the unfinished file by name, the folder once.
  const std::string said = stopped_text(window);
  EXPECT_NE(said.find("000001_JVX_a-first.mp3"), std::string::npos) << said;
  std::size_t named = 0;
  for (std::size_t at = said.find(folder.string()); at != std::string::npos; at = said.find(folder.string(), at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 1u) << said;
  EXPECT_EQ(window.eval("return document.querySelector('.message-error') === null;"), "true");
  // The folder now exists: the next copy is offered a new name.
  EXPECT_EQ(window.eval("return document.querySelector('.subfolder-input').value;"), "\"Large 2\"");
}

// A copy stopped while its first file is read back: that file is on the
// drive whole (its source's size and SHA-256) and not in the manifest, and
// the outcome says so, not that it is incomplete.
TEST_F(PageWindowTest, StopDuringAReadBackDoesNotCallTheWholeFileIncomplete) {
  const std::vector<std::string> names = {"a-first.mp3", "b-second.mp3"};
  const fs::path music = music_folder("read-back-music", names);
  const fs::path target = root() / "read-back-target";
  fs::create_directories(target);
  // Held at the first file's read-back: its bytes are written and flushed.
  auto gate = gate_at([](const nlohmann::json& event) {
    return event.value("phase", std::string()) == "verifying" && event.value("completedFiles", std::uint64_t{1}) == 0;
  });
  PageWindow window(test_support::gate_copies(app::real_engines(platform::real_file_system()), gate),
                    test_support::sized_config(1280, 800));
  ASSERT_TRUE(window.start_and_wait_ready());
  // The outcome is read in English below.
  choose_language(window, "en");
  if (HasFatalFailure()) return;
  set_up_copy(window, music, names.size(), target, "Checked");
  if (HasFatalFailure()) return;
  stop_held_copy(window, *gate);
  if (HasFatalFailure()) return;
  keep_snapshot(window, "page-window-stopped-during-read-back.png");

  // On disk: the first file whole, not in the manifest; no second file.
  const fs::path folder = target / "Checked";
  const fs::path copied = folder / "000001_JVX_a-first.mp3";
  ASSERT_TRUE(fs::exists(copied));
  const std::string source = file_bytes(music / "a-first.mp3");
  const std::string written = file_bytes(copied);
  EXPECT_EQ(written.size(), source.size());
  EXPECT_EQ(vm::sha256_hex(written), vm::sha256_hex(source));
  EXPECT_FALSE(fs::exists(folder / "000002_JVX_b-second.mp3"));
  const nlohmann::json manifest = manifest_in(folder);
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["files"], nlohmann::json::array());

  // The outcome's line about the file (the page speaks English here): whole,
  // not verified; neither unfinished nor incomplete.
  const std::string said = stopped_text(window);
  std::string line;
  std::istringstream lines(said);
  while (std::getline(lines, line) && line.find("000001_JVX_a-first.mp3") == std::string::npos) {
  }
  ASSERT_NE(line.find("000001_JVX_a-first.mp3"), std::string::npos) << said;
  EXPECT_NE(line.find("written in full but not verified"), std::string::npos) << line;
  EXPECT_EQ(line.find("incomplete"), std::string::npos) << line;
  EXPECT_EQ(line.find("not finished"), std::string::npos) << line;
}

// The "More" menu left with Tab past its last item, and with Shift+Tab past
// its summary: it closes, and the control that takes the focus is not
// under it, at 860x600 with a library shown.
TEST_F(PageWindowTest, MoreMenuClosesWhenTabLeavesIt) {
  const fs::path music = music_folder("menu-music", {"a-first.mp3", "b-second.mp3"}, 10);
  PageWindow window(app::real_engines(platform::real_file_system()), test_support::sized_config(860, 600));
  ASSERT_TRUE(window.start_and_wait_ready());
  click(window, ".empty-state .button.primary");
  test_support::answer_chooser(music);
  ASSERT_TRUE(wait_for(window, "document.querySelectorAll('.track-row').length === 2")) << page_text(window);

  // The focus on the summary that opened the menu. The page learns of the
  // opening from the menu's toggle event, which comes later: the wait is
  // for a listener that sees it after the page's own.
  const std::string open_menu =
      "const menu = document.querySelector('.tool-menu'); window.opened = false;"
      "menu.addEventListener('toggle', () => { window.opened = menu.open; }, { once: true });"
      "menu.open = true; menu.querySelector('summary').focus(); return 1;";
  window.eval(open_menu);
  ASSERT_TRUE(wait_for(window, "window.opened"));
  // Its last item holds the focus; Tab goes past it.
  window.eval("document.querySelector('.tool-menu .menu-footer .menu-item').focus(); return 1;");
  keep_snapshot(window, "page-window-more-menu-open.png");
  press_key(window, GDK_KEY_Tab);
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.tool-menu').open && "
                               "!document.querySelector('.tool-menu').contains(document.activeElement)"))
      << window.eval("return document.activeElement?.outerHTML.slice(0, 200);");
  wait_for_frames(window);
  // Nothing covers the focused control: the page's topmost element at its
  // middle is the control or lies inside it.
  EXPECT_EQ(window.eval("const focused = document.activeElement;"
                        "const box = focused.getBoundingClientRect();"
                        "const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);"
                        "return focused !== document.body && focused.contains(top);"),
            "true")
      << window.eval("return document.activeElement?.outerHTML.slice(0, 200);");
  keep_snapshot(window, "page-window-more-menu-left-by-tab.png");

  window.eval(open_menu);
  ASSERT_TRUE(wait_for(window, "window.opened"));
  press_key(window, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.tool-menu').open && "
                               "document.activeElement?.id === 'language-trigger'"))
      << window.eval("return document.activeElement?.outerHTML.slice(0, 200);");
}

// A typed move in French in the program's narrowest window: the notice that
// says so is taller than the guidance it replaces, and the list, shorter by
// that, still shows the moved row, which keeps the focus.
TEST_F(PageWindowTest, TypedMoveInFrenchKeepsTheMovedRowInViewAt860x600) {
  std::vector<std::string> names;
  for (int i = 1; i <= 30; ++i) names.push_back("track-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".mp3");
  const fs::path music = music_folder("typed-move-music", names, 10);
  PageWindow window(app::real_engines(platform::real_file_system()), test_support::sized_config(860, 600));
  ASSERT_TRUE(window.start_and_wait_ready());
  // The later windows of the suite start in the page's own language again.
  struct ForgetLanguage {
    PageWindow& window;
    ~ForgetLanguage() { window.eval("localStorage.removeItem('usb-velmarine-locale'); return 1;"); }
  } forget{window};
  choose_language(window, "fr");
  if (HasFatalFailure()) return;
  click(window, ".empty-state .button.primary");
  test_support::answer_chooser(music);
  ASSERT_TRUE(wait_for(window, "document.querySelector('.track-table')?.getAttribute('aria-rowcount') === '31'"))
      << page_text(window);

  window.eval("document.querySelector('.track-row').focus(); return 1;");
  ASSERT_TRUE(wait_for(window, "document.activeElement?.matches('.track-row')"));
  wait_for_frames(window);
  const double footer_before = box_of(window, ".list-footer")["bottom"].get<double>() -
                               box_of(window, ".list-footer")["top"].get<double>();
  // The first track typed to the last place: a digit opens its position field.
  press_key(window, GDK_KEY_3);
  press_key(window, GDK_KEY_0);
  press_key(window, GDK_KEY_Return);
  ASSERT_TRUE(wait_for(window, "document.activeElement?.matches('.track-row[aria-rowindex=\"31\"]') && "
                               "document.querySelector('#order-guidance').classList.contains('marked')"))
      << window.eval("return document.activeElement?.outerHTML.slice(0, 300);");
  wait_for_frames(window);
  const nlohmann::json footer = box_of(window, ".list-footer");
  EXPECT_GT(footer["bottom"].get<double>() - footer["top"].get<double>(), footer_before + 1)
      << "the notice is no taller than the guidance: nothing shrank the list";
  const nlohmann::json row = box_of(window, ".track-row[aria-rowindex=\"31\"]");
  const nlohmann::json list = box_of(window, ".track-table-wrap");
  const nlohmann::json head = box_of(window, ".track-table thead");
  EXPECT_GE(row["top"].get<double>(), head["bottom"].get<double>() - 1) << row.dump() << " " << head.dump();
  EXPECT_LE(row["bottom"].get<double>(), list["bottom"].get<double>() + 1) << row.dump() << " " << list.dump();
  keep_snapshot(window, "page-window-typed-move-fr-860x600.png");
}

// The test view of a short window, scrolled down to its button: the test
// clips into a folder that exists fail, and the error box, brought into view
// above, stands wholly below the sticky header.
TEST_F(PageWindowTest, TestViewErrorBoxStandsWhollyBelowTheHeader) {
  const fs::path target = root() / "error-target";
  fs::create_directories(target / "Tones");
  std::ofstream(target / "Tones" / "keep.txt") << "the person's own file";
  PageWindow window(app::real_engines(platform::real_file_system()), test_support::sized_config(860, 600));
  ASSERT_TRUE(window.start_and_wait_ready());

  click(window, ".tool-menu > summary");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.tool-menu').open"));
  // The first item of the tools menu opens the test view.
  click(window, ".tool-menu .menu-items .menu-item");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.diagnostic-view') !== null")) << page_text(window);
  click(window, ".diagnostic-view .destination-row .text-button");
  test_support::answer_chooser(target);
  ASSERT_TRUE(wait_for(window, "!document.querySelector('input[name=placement]').disabled")) << page_text(window);
  click(window, "input[name=placement][value=folder]");
  ASSERT_TRUE(wait_for(window, "document.querySelector('#test-folder-name') !== null")) << page_text(window);
  type(window, "#test-folder-name", "Tones");
  ASSERT_TRUE(wait_for(window, "!document.querySelector('.test-action').disabled")) << page_text(window);

  window.eval("window.scrollTo(0, document.documentElement.scrollHeight); return 1;");
  ASSERT_TRUE(wait_for(window, "window.scrollY > 0")) << "the test view fits the window: nothing to scroll back";
  click(window, ".test-action");
  ASSERT_TRUE(wait_for(window, "document.activeElement?.matches('.operation-error')")) << page_text(window);
  spin_for(0.3);
  const nlohmann::json error = box_of(window, ".operation-error");
  const nlohmann::json header = box_of(window, ".tool-header");
  EXPECT_EQ(header["top"].get<double>(), 0) << "the header is not where it sticks";
  EXPECT_GE(error["top"].get<double>(), header["bottom"].get<double>()) << error.dump() << " " << header.dump();
  EXPECT_LE(error["bottom"].get<double>(), error["height"].get<double>()) << error.dump();
  keep_snapshot(window, "page-window-test-view-error-below-header.png");
  EXPECT_EQ(fs::directory_iterator(target / "Tones")->path().filename(), "keep.txt");
}

// A scan with many notices, opened beside the list at 1280x800: they scroll
// inside their own box, and the copy button stays in the window and in its
// panel's view, the panel unscrolled.
TEST_F(PageWindowTest, OpenedScanNoticesLeaveTheCopyButtonInView) {
  const fs::path music = music_folder("notices-music", {"a-first.mp3", "b-second.mp3", "c-third.mp3"});
  // Each link the scan does not follow is a notice of its own.
  for (int i = 0; i < 40; ++i) fs::create_symlink(music / "a-first.mp3", music / ("link-" + std::to_string(i) + ".mp3"));
  const fs::path target = root() / "notices-target";
  fs::create_directories(target);
  PageWindow window(app::real_engines(platform::real_file_system()), test_support::sized_config(1280, 800));
  ASSERT_TRUE(window.start_and_wait_ready());
  set_up_copy(window, music, 3, target, "");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(wait_for(window, "document.querySelectorAll('.scan-warning').length === 40")) << page_text(window);
  click(window, ".scan-warnings > summary");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.scan-warnings').open"));
  spin_for(0.3);
  EXPECT_EQ(window.eval("const list = document.querySelector('.scan-warning-list');"
                        "return list.scrollHeight > list.clientHeight;"),
            "true")
      << "the notices do not scroll in their own box";
  const nlohmann::json button = box_of(window, ".copy-action");
  EXPECT_TRUE(inside_viewport(button)) << button.dump();
  EXPECT_EQ(window.eval("const panel = document.querySelector('.organize-panel');"
                        "const shown = panel.getBoundingClientRect();"
                        "const button = document.querySelector('.copy-action').getBoundingClientRect();"
                        "return panel.scrollTop === 0 && button.bottom <= shown.top + panel.clientHeight;"),
            "true")
      << "the copy button needs a scroll of its panel";
  keep_snapshot(window, "page-window-notices-open-1280x800.png");
}

}  // namespace
}  // namespace vm::host
