// What the page shows in the real window after real commands, checked
// against the files on disk and against the window's own layout: a copy of
// large files stopped inside a file names the file it left unfinished, one
// stopped while a file is read back does not call that whole file
// incomplete, the test view's error box comes into view below the sticky
// header, the scan's notices opened at 1280x800 leave the copy button in
// view, the "More" menu closes when Tab leaves it, a typed move in French
// at 860x600 leaves the moved row in view, a refusal for want of space
// stands in view below the copy button at 860x620 in Spanish and French,
// and the keys pressed on the real
// keyboard (Shift+Tab in the overlay and the dialog, the list's keys after
// a click, the menus') do what the page says. The page's controls are
// found by class and by file name, never by a text in one of the page's
// languages. Snapshots are kept beside the window suite's other output.
// Without a display every test is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "engines.h"
#include "platform/file_system.h"
#include "platform/volumes.h"
#include "scan/testing/audio_fixtures.h"
#include "host_testing.h"
#include "maintenance/maintenance_test_support.h"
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
  // A folder of `count` short MP3s named `prefix` and two digits from 01.
  static fs::path numbered_folder(const std::string& folder, const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".mp3");
    return music_folder(folder, names, 10);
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
  const fs::path music = numbered_folder("typed-move-music", "track-", 30);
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

// The real volumes, and one more: a small drive mounted at `mount` (a
// folder of the test's), with `free_bytes` left of 100 MB, a label and a
// serial, so that the page's space check can be met in the real window.
class SmallDriveAt final : public platform::VolumeSource {
 public:
  SmallDriveAt(fs::path mount, std::uint64_t free_bytes) : mount_(std::move(mount)), free_(free_bytes) {}

  std::vector<platform::VolumeEntry> list_volumes() override {
    std::vector<platform::VolumeEntry> volumes = real().list_volumes();
    volumes.push_back({"SMALL", mount_.string(), "FAT32", kTotal, free_, true});
    return volumes;
  }
  vm::Result<std::string> volume_root(std::string_view path) override {
    return ours(path) ? vm::Result<std::string>(mount_.string()) : real().volume_root(path);
  }
  std::optional<std::string> volume_guid_name(std::string_view root) override {
    return ours(root) ? std::nullopt : real().volume_guid_name(root);
  }
  std::optional<platform::VolumeInformation> volume_information(std::string_view root) override {
    if (!ours(root)) return real().volume_information(root);
    return platform::VolumeInformation{"SMALL", "FAT32", 0x6FE1BF97u, "6FE1-BF97", true};
  }
  vm::Result<platform::DiskSpace> disk_space(std::string_view root) override {
    return ours(root) ? vm::Result<platform::DiskSpace>(platform::DiskSpace{kTotal, free_}) : real().disk_space(root);
  }
  bool is_removable(std::string_view root) override { return ours(root) || real().is_removable(root); }

 private:
  static constexpr std::uint64_t kTotal = 100'000'000;
  static platform::VolumeSource& real() { return platform::real_volume_source(); }
  bool ours(std::string_view path) const {
    const std::string mount = mount_.string();
    return path == mount || (path.starts_with(mount) && path.size() > mount.size() && path[mount.size()] == '/');
  }
  fs::path mount_;
  std::uint64_t free_;
};

// In the program's smallest window, in Spanish and in French, whose texts
// are the longest: a selection too large for the destination is refused
// right below the copy button, and the refusal stands in the window and in
// the visible part of the panel beside the list, however that panel scrolls.
TEST_F(PageWindowTest, SpaceRefusalStandsInViewBelowTheCopyButtonAt860x620) {
  const fs::path music = music_folder("space-music", {"a-first.mp3", "b-second.mp3", "c-third.mp3"});
  for (const std::string code : {"es", "fr"}) {
    SCOPED_TRACE(code);
    const fs::path target = root() / ("space-target-" + code);
    fs::create_directories(target);
    // Three tracks of about 1 MB each, and 1 MB kept free: 1 MB is not enough.
    SmallDriveAt volumes(target, 1'000'000);
    PageWindow window(app::real_engines(platform::real_file_system(), volumes), test_support::sized_config(860, 620));
    ASSERT_TRUE(window.start_and_wait_ready());
    struct ForgetLanguage {
      PageWindow& window;
      ~ForgetLanguage() { window.eval("localStorage.removeItem('usb-velmarine-locale'); return 1;"); }
    } forget{window};
    choose_language(window, code);
    if (HasFatalFailure()) return;
    set_up_copy(window, music, 3, target, "");
    if (HasFatalFailure()) return;

    ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-space-short.field-error') !== null")) << page_text(window);
    EXPECT_EQ(window.eval("return document.querySelector('.copy-action').disabled;"), "true");
    wait_for_frames(window);
    spin_for(0.3);
    const nlohmann::json refusal = box_of(window, ".copy-space-short");
    const nlohmann::json button = box_of(window, ".copy-action");
    const nlohmann::json panel = box_of(window, ".organize-panel");
    EXPECT_TRUE(inside_viewport(refusal)) << refusal.dump();
    EXPECT_GE(refusal["top"].get<double>(), panel["top"].get<double>() - 1) << refusal.dump() << " " << panel.dump();
    EXPECT_LE(refusal["bottom"].get<double>(), panel["bottom"].get<double>() + 1) << refusal.dump() << " " << panel.dump();
    EXPECT_GE(refusal["top"].get<double>(), button["bottom"].get<double>() - 1) << refusal.dump() << " " << button.dump();
    EXPECT_LT(refusal["top"].get<double>() - button["bottom"].get<double>(), 32) << refusal.dump() << " " << button.dump();
    // No number stands apart from its unit at the end of a line.
    const std::string text = nlohmann::json::parse(
        window.eval("return document.querySelector('.copy-space-short').textContent;")).get<std::string>();
    EXPECT_NE(text.find("\u00a0MB"), std::string::npos) << text;
    EXPECT_EQ(text.find(" MB"), std::string::npos) << text;
    keep_snapshot(window, "page-window-space-refusal-" + code + "-860x620.png");
  }
}

// Real keys and clicks: the X11 tool of the window checks (built beside
// this test) types and clicks through the X server, so the page gets the
// keys as WebKitGTK names them, Shift+Tab as ISO_Left_Tab among them.

// Runs the X11 tool's `command` on the window of `window` with `arguments`;
// true when it succeeded.
bool x11_tool(PageWindow& window, const std::string& command, const std::vector<std::string>& arguments) {
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "vm_x11_tool";
  std::vector<std::string> words = {tool.string(), command, gtk_window_get_title(HostTesting::window(window.host()))};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                                &status, &error);
  if (error != nullptr) g_error_free(error);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// Keeps what the page receives from the keyboard and the pointer: each
// keydown as WebKitGTK names it, and the count of key and button releases.
void log_input(PageWindow& window) {
  gtk_widget_grab_focus(GTK_WIDGET(window.view()));
  window.eval(R"(window.__keys = []; window.__keyups = 0; window.__mouseups = 0;
    const held = (e) => `${e.shiftKey ? '+shift' : ''}${e.altKey ? '+alt' : ''}${e.ctrlKey ? '+ctrl' : ''}`;
    document.addEventListener('keydown', (e) => window.__keys.push(`${e.key}/${e.code}${held(e)}`), true);
    document.addEventListener('keyup', () => { window.__keyups += 1; }, true);
    document.addEventListener('mouseup', () => { window.__mouseups += 1; }, true);
    return 1;)");
}

// Presses `key` on the real keyboard (the tool's form: shift+Tab, alt+Down,
// KP_Enter) and waits until the page has had its release and those of its
// modifiers, and has painted what it did.
bool press(PageWindow& window, const std::string& key) {
  const std::string before = window.eval("return window.__keyups;");
  if (!x11_tool(window, "keys", {key})) return false;
  const auto releases = 1 + std::count(key.begin(), key.end(), '+');
  if (!wait_for(window, "window.__keyups >= " + before + " + " + std::to_string(releases))) return false;
  wait_for_frames(window);
  return true;
}

// Clicks the middle of the element of `selector` with the real pointer,
// scrolled into view first, and waits until the page has had the release.
bool press_pointer(PageWindow& window, const std::string& selector) {
  const nlohmann::json box = nlohmann::json::parse(window.eval(
      "const element = document.querySelector(" + vm::json_quote(selector) + ");"
      "if (element === null) return null; element.scrollIntoView({ block: 'nearest' });"
      "const r = element.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };"));
  if (!box.is_object()) return false;
  gint x = 0, y = 0;
  GtkWidget* view = GTK_WIDGET(window.view());
  gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), static_cast<gint>(box["x"].get<double>()),
                                   static_cast<gint>(box["y"].get<double>()), &x, &y);
  const std::string before = window.eval("return window.__mouseups;");
  if (!x11_tool(window, "click", {std::to_string(x), std::to_string(y)})) return false;
  if (!wait_for(window, "window.__mouseups > " + before)) return false;
  wait_for_frames(window);
  return true;
}

// The focused element, for a failure's message.
std::string focused_element(PageWindow& window) {
  return window.eval("const e = document.activeElement; return `${e?.outerHTML.slice(0, 200)} (value ${e?.value})`;") +
         " after the keys " +
         window.eval("return window.__keys.join(' ');");
}

// One press of a key table: the key (the X11 tool's form), what holds in
// the page once it has had it (a script condition), and what that means.
struct Press {
  const char* key;
  const char* then;
  const char* what;
};

// Presses each key of `presses` in turn; each one's effect must hold
// before the next.
void press_all(PageWindow& window, std::initializer_list<Press> presses) {
  for (const Press& step : presses) {
    ASSERT_TRUE(press(window, step.key)) << step.key;
    EXPECT_TRUE(wait_for(window, step.then)) << step.key << " (" << step.what << "): " << focused_element(window);
  }
}

// Shift+Tab and Tab pressed on the real keyboard keep the focus in the
// operation overlay of a held copy and in the filename preview dialog,
// however often; Escape closes the dialog and gives the focus back to the
// save button.
TEST_F(PageWindowTest, RealShiftTabStaysInTheOverlayAndThePreviewDialog) {
  const fs::path music = music_folder("keys-trap-music", {"a-first.mp3", "b-second.mp3", "c-third.mp3"}, 10);
  const fs::path target = root() / "keys-trap-target";
  fs::create_directories(target);
  auto gate = std::make_shared<test_support::CopyGate>();
  PageWindow window(test_support::gate_copies(app::real_engines(platform::real_file_system(),
                                                                maintenance::test_support::host_volumes()),
                                              gate));
  ASSERT_TRUE(window.start_and_wait_ready());
  log_input(window);
  set_up_copy(window, music, 3, target, "");
  if (HasFatalFailure()) return;

  click(window, ".copy-action");
  ASSERT_TRUE(spin_until([&] { return gate->reached(); }, kPatience)) << page_text(window);
  ASSERT_TRUE(wait_for(window, "document.activeElement?.matches('.operation-panel')")) << focused_element(window);
  // Its one control, Cancel, takes the focus and keeps it, ringed.
  const std::string on_cancel = "document.activeElement?.matches('.operation-cancel:focus-visible')";
  press_all(window, {
      {"shift+Tab", on_cancel.c_str(), "from the panel to its last control"},
      {"shift+Tab", on_cancel.c_str(), "from the first control to the last"},
      {"shift+Tab", on_cancel.c_str(), "again"},
      {"Tab", on_cancel.c_str(), "from the last control to the first"},
      {"shift+Tab", on_cancel.c_str(), "again"},
  });
  keep_snapshot(window, "page-window-keys-overlay.png");
  gate->release();
  ASSERT_TRUE(wait_for(window, "document.querySelector('.copy-result') !== null")) << page_text(window);

  click(window, ".organize-modes button:nth-child(1)");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.maintenance-save')?.disabled === false")) << page_text(window);
  click(window, ".maintenance-save");
  ASSERT_TRUE(wait_for(window, "document.activeElement?.matches('.maintenance-dialog')")) << page_text(window);
  // Shift+Tab goes back through the back button, the confirm, the table and
  // the close button, and from the first round to the last; Tab goes on.
  const auto on = [](const char* control) {
    return std::string("document.activeElement?.matches('.maintenance-dialog ") + control + ":focus-visible')";
  };
  const std::string back = on(".maintenance-back"), confirm = on(".maintenance-confirm");
  const std::string table = on(".maintenance-preview"), close = on(".dialog-close");
  press_all(window, {
      {"shift+Tab", back.c_str(), "from the panel to its last control"},
      {"shift+Tab", confirm.c_str(), "back one"},
      {"shift+Tab", table.c_str(), "back one"},
      {"shift+Tab", close.c_str(), "back to the first"},
      {"shift+Tab", back.c_str(), "from the first round to the last"},
      {"Tab", close.c_str(), "from the last round to the first"},
      {"shift+Tab", back.c_str(), "again from the first to the last"},
  });
  keep_snapshot(window, "page-window-keys-preview-dialog.png");
  press_all(window, {{"Escape", "document.querySelector('.maintenance-dialog') === null && "
                                "document.activeElement?.matches('.maintenance-save')",
                      "Escape closes the dialog, the focus back on the save button"}});
  // The presses reached the page as Shift+Tab (WebKitGTK 2.50 names the key "Unidentified").
  EXPECT_EQ(window.eval("return window.__keys.some((key) => key.endsWith('/Tab+shift'));"), "true")
      << window.eval("return window.__keys.join(' ');");
}

// The keys the page reads, pressed on the real keyboard, each with the
// effect the page gives it: the list's keys after a click on a song (the
// row they reach ringed) and after a click on a row's arrow button (the
// row's keys, not the button's), the position field's, the sort select's
// type-ahead, the menus', the inline help's and the heard order's.
TEST_F(PageWindowTest, RealKeysDoWhatThePageSays) {
  const fs::path music = numbered_folder("keys-table-music", "k", 40);
  PageWindow window(app::real_engines(platform::real_file_system()), test_support::sized_config(1280, 800));
  ASSERT_TRUE(window.start_and_wait_ready());
  log_input(window);
  click(window, ".empty-state .button.primary");
  test_support::answer_chooser(music);
  ASSERT_TRUE(wait_for(window, "document.querySelectorAll('.track-row').length > 10")) << page_text(window);
  click(window, ".organize-modes button:nth-child(2)");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.selection-toolbar') !== null")) << page_text(window);

  // In script: the row that holds the focus as "position:name", whether it
  // shows the focus ring, and a track's row, position field, place and tick.
  window.eval(R"(const nameOf = (row) => row.querySelector('.track-name').textContent.trim();
    window.focusedRow = () => {
      const row = document.activeElement;
      return row?.matches('tr.track-row') ? `${row.getAttribute('aria-rowindex') - 1}:${nameOf(row)}` : null;
    };
    window.ringed = () => {
      const row = document.activeElement;
      return row?.matches('tr.track-row') && getComputedStyle(row.cells[2]).boxShadow !== 'none';
    };
    window.rowOf = (name) => [...document.querySelectorAll('tr.track-row')].find((row) => nameOf(row) === name);
    window.fieldOf = (name) => window.rowOf(name).querySelector('.position-input');
    window.placeOf = (name) => window.rowOf(name).getAttribute('aria-rowindex') - 1;
    window.ticked = (name) => window.rowOf(name).querySelector('input[type=checkbox]').checked;
    return 1;)");

  // A click on a song: its row takes the focus, without the ring.
  ASSERT_TRUE(press_pointer(window, "tr.track-row[aria-rowindex='2'] .track-name"));
  ASSERT_TRUE(wait_for(window, "focusedRow() === '1:k01.mp3'")) << focused_element(window);
  EXPECT_EQ(window.eval("return ringed();"), "false") << "a clicked row shows the ring of the keyboard";
  press_all(window, {
      {"Down", "focusedRow() === '2:k02.mp3' && ringed()", "the next row, ringed"},
      {"Down", "focusedRow() === '3:k03.mp3' && ringed()", "the next row"},
      {"Up", "focusedRow() === '2:k02.mp3' && ringed()", "the row above"},
      {"End", "focusedRow() === '40:k40.mp3' && ringed()", "the last row"},
      {"Prior", "/^[1-3][0-9]:/.test(focusedRow()) && ringed()", "a page up"},
      {"Home", "focusedRow() === '1:k01.mp3' && ringed()", "the first row"},
      {"Next", "/^([3-9]|[12][0-9]):/.test(focusedRow()) && ringed()", "a page down"},
      {"Home", "focusedRow() === '1:k01.mp3'", "the first row again"},
      {"shift+Down", "focusedRow() === '1:k01.mp3'", "nothing: Shift with an arrow is no key of the list"},
      {"ctrl+Down", "focusedRow() === '1:k01.mp3'", "nothing: Ctrl with an arrow is no key of the list"},
      {"space", "focusedRow() === '1:k01.mp3' && !ticked('k01.mp3')", "Space unticks the row"},
      {"space", "ticked('k01.mp3')", "Space ticks it again"},
      {"alt+Down",
       "focusedRow() === '2:k01.mp3' && ringed() && document.querySelector('.sort-field select').value === 'manual'",
       "Alt+Down moves the track one down"},
      {"alt+Up", "focusedRow() === '1:k01.mp3' && ringed()", "Alt+Up moves it back"},
      {"F2", "document.activeElement === fieldOf('k01.mp3') && fieldOf('k01.mp3').selectionStart === 0 && "
             "fieldOf('k01.mp3').selectionEnd === 1",
       "F2 edits the position, selected"},
      {"Delete", "fieldOf('k01.mp3').value === ''", "Delete empties the field (its own key)"},
      {"Escape", "focusedRow() === '1:k01.mp3' && ringed() && fieldOf('k01.mp3').value === '1'",
       "Escape leaves the position as it was"},
      {"Return", "document.activeElement === fieldOf('k01.mp3')", "Enter edits the position"},
      {"3", "fieldOf('k01.mp3').value === '3'", "a digit types into it"},
      {"Return", "focusedRow() === '3:k01.mp3' && ringed()", "Enter takes the position"},
      {"1", "document.activeElement === fieldOf('k01.mp3') && fieldOf('k01.mp3').value === '1'",
       "a digit on the row edits the position with itself"},
      {"KP_Enter", "focusedRow() === '1:k01.mp3' && ringed()", "the keypad's Enter takes it too"},
      {"Down", "focusedRow() === '2:k02.mp3' && ringed()", "the next row"},
  });
  keep_snapshot(window, "page-window-keys-ring-after-click.png");

  // After a click on a row's arrow button the keys are the row's: Enter and
  // F2 edit the position, a digit types it, Space ticks; none presses the
  // arrow again.
  const auto click_arrow = [&](const std::string& which, int place) {
    EXPECT_TRUE(press_pointer(window, "tr.track-row ." + which + "[aria-label*='k01.mp3']")) << which;
    EXPECT_TRUE(wait_for(window, "placeOf('k01.mp3') === " + std::to_string(place))) << which << ": "
                                                                                     << page_text(window);
  };
  click_arrow("move-down", 2);
  press_all(window, {
      {"Return", "document.activeElement === fieldOf('k01.mp3') && placeOf('k01.mp3') === 2",
       "Enter edits the position and moves nothing"},
      {"Escape", "focusedRow() === '2:k01.mp3' && ringed()", "Escape goes back to the row, ringed"},
  });
  click_arrow("move-down", 3);
  press_all(window, {
      {"F2", "document.activeElement === fieldOf('k01.mp3')", "F2 edits the position"},
      {"Escape", "focusedRow() === '3:k01.mp3'", "back on the row"},
  });
  click_arrow("move-up", 2);
  press_all(window, {
      {"7", "document.activeElement === fieldOf('k01.mp3') && fieldOf('k01.mp3').value === '7'",
       "a digit types the position"},
      {"Escape", "focusedRow() === '2:k01.mp3'", "back on the row, nothing moved"},
  });
  click_arrow("move-up", 1);
  press_all(window,
            {{"space", "!ticked('k01.mp3') && placeOf('k01.mp3') === 1", "Space unticks the row, nothing moved"}});
  keep_snapshot(window, "page-window-keys-after-arrow-click.png");

  // The sort select, by file name again, takes a typed letter as its own:
  // the initial of the one label that no other label begins with.
  window.eval("const sort = document.querySelector('.sort-field select'); sort.value = 'filename';"
              "sort.dispatchEvent(new Event('change')); sort.focus(); return 1;");
  const nlohmann::json typed = nlohmann::json::parse(window.eval(R"(
    const options = [...document.querySelectorAll('.sort-field select option')];
    const initial = (option) => option.textContent.trim()[0].toLowerCase();
    const alone = (one) => options.filter((other) => initial(other) === initial(one)).length === 1;
    const option = options.find((one) => !one.selected && alone(one));
    return option === undefined ? null : { letter: initial(option), value: option.value };)"));
  ASSERT_TRUE(typed.is_object() && std::islower(static_cast<unsigned char>(typed["letter"].get<std::string>()[0])))
      << "no label of the sort select begins with a letter of its own: " << typed.dump();
  ASSERT_TRUE(press(window, typed["letter"].get<std::string>()));
  EXPECT_TRUE(wait_for(window, "document.querySelector('.sort-field select').value === '" +
                                   typed["value"].get<std::string>() + "'"))
      << typed.dump() << ": " << focused_element(window);

  // The menus.
  window.eval("document.querySelector('#language-trigger').focus(); return 1;");
  press_all(window, {
      {"Down", "document.activeElement?.matches('.language-option[aria-checked=true]')",
       "Down opens the language menu"},
      {"End", "document.activeElement === [...document.querySelectorAll('.language-option')].at(-1)", "End: the last"},
      {"Home", "document.activeElement === document.querySelector('.language-option')", "Home: the first"},
      {"Up", "document.activeElement === [...document.querySelectorAll('.language-option')].at(-1)", "Up wraps round"},
      {"Down", "document.activeElement === document.querySelector('.language-option')", "Down wraps round"},
      {"Escape",
       "document.querySelector('.language-options') === null && document.activeElement?.id === 'language-trigger'",
       "Escape closes it"},
  });
  window.eval("document.querySelector('.tool-menu > summary').focus(); return 1;");
  press_all(window, {
      {"Return", "document.querySelector('.tool-menu').open", "Enter opens the tools menu"},
      {"Escape",
       "!document.querySelector('.tool-menu').open && document.activeElement?.matches('.tool-menu > summary')",
       "Escape closes it"},
  });

  // The test view: the inline help and the heard order.
  click(window, ".tool-menu > summary");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.tool-menu').open"));
  click(window, ".tool-menu .menu-items .menu-item");
  ASSERT_TRUE(wait_for(window, "document.querySelector('.diagnostic-view') !== null")) << page_text(window);
  window.eval("document.querySelector('.help-trigger').focus(); return 1;");
  press_all(window, {{"Escape", "document.querySelector('.inline-help').classList.contains('dismissed')",
                      "Escape hides the help"}});
  window.eval("document.querySelector('#heard-sequence').focus(); return 1;");
  press_all(window, {
      {"3", "true", "typed"},
      {"1", "true", "typed"},
      {"4", "true", "typed"},
      {"2", "document.querySelector('#heard-sequence').value === '3142'", "typed"},
      {"Return", "document.querySelector('.diagnosis-result') !== null", "Enter shows the heard order's result"},
  });
  std::printf("The keys as the page had them: %s\n", window.eval("return window.__keys.join(' ');").c_str());
}

}  // namespace
}  // namespace vm::host
