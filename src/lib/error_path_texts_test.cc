// The file commands' bodies (the engines the dispatcher runs) on paths that
// their errors must quote readably and within bounds: one very long name,
// many components, control characters (NUL, BEL, ESC), characters that
// reorder or break the text around them (a right-to-left override, an
// isolate, a line separator) and ill-formed UTF-8 (the UTF-8 form of a lone
// surrogate). An error quotes a path by its two ends around "…" once it is
// long, with every control and layout character written as an escape; the
// values the page works with keep the path whole. The page's
// JSON cannot carry ill-formed UTF-8 (its reader refuses it), so the table
// calls the engines with the bytes themselves; real_engines_test sends such
// paths through the dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "copy/copy_messages.h"
#include "engines.h"
#include "maintenance/maintenance_test_support.h"
#include "paths/native_path.h"
#include "paths/path_messages.h"
#include "pending_maintenance.h"
#include "platform/file_system.h"
#include "platform/testing/temp_dir.h"
#include "scan/scan_messages.h"

namespace vm::app {
namespace {

using platform::test_support::TempDir;

std::string sys(int code) { return platform::system_error_text(code); }
std::string refusal(const EngineReply& reply) { return reply ? "<accepted: " + *reply + ">" : reply.error().message; }

// No byte of a C0 control or DEL, and no C1 control, in the text.
bool holds_no_control(std::string_view text) {
  const bool c0 = std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  bool c1 = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    c1 = c1 || (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
  }
  return !c0 && !c1;
}

// No character that reorders or breaks the text around it (the directional
// formatting characters, the line and paragraph separators) in the text.
bool holds_no_layout_char(std::string_view text) {
  for (std::string_view raw : {"\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066",
                               "\u2067", "\u2068", "\u2069", "\u2028", "\u2029"}) {
    if (text.find(raw) != std::string_view::npos) return false;
  }
  return true;
}

// A path below an existing folder `dir`, and how an error quotes the
// ancestor that fails: the first one that does not exist (or that the
// system cannot take).
struct PathCase {
  const char* label;
  std::function<std::string(const std::string& dir)> path;
  std::function<std::string(const std::string& dir)> quoted;
  int error;
  bool unicode = true;
};

// The ASCII text's first and last 500 bytes around the elision.
std::string ends_of(const std::string& text) {
  return text.substr(0, 500) + "…" + text.substr(text.size() - 500);
}

std::string many_components(const std::string& dir) {
  std::string path = dir;
  for (int i = 0; i < 80'000; ++i) path += "/x";
  return path;
}

const PathCase kPathCases[] = {
    {"long_name", [](const std::string&) { return "/" + std::string(10'000'000, 'n'); },
     [](const std::string&) { return ends_of("/" + std::string(10'000'000, 'n')); }, ENAMETOOLONG},
    {"many_components", many_components,
     [](const std::string& dir) {
       // The first ancestor longer than the longest path the system takes.
       std::size_t named = dir.size();
       while (named <= paths::kMaxPathBytes) named += 2;
       return ends_of(many_components(dir).substr(0, named));
     },
     ENAMETOOLONG},
    {"nul", [](const std::string& dir) { return dir + std::string("/a\0b/c.mp3", 10); },
     [](const std::string& dir) { return dir + "/a\\u0000b"; }, EINVAL},
    {"bel", [](const std::string& dir) { return dir + "/\aring/c.mp3"; },
     [](const std::string& dir) { return dir + "/\\u0007ring"; }, ENOENT},
    {"esc", [](const std::string& dir) { return dir + "/\x1b[31mred\x1b[0m/c.mp3"; },
     [](const std::string& dir) { return dir + "/\\u001b[31mred\\u001b[0m"; }, ENOENT},
    {"lone_surrogate", [](const std::string& dir) { return dir + "/a\xed\xa0\x80z/c.mp3"; },
     [](const std::string& dir) { return dir + "/a\uFFFD\uFFFD\uFFFDz"; }, ENOENT, false},
    // A name that reads backwards from the override on, and names broken
    // across lines.
    {"right_to_left_override", [](const std::string& dir) { return dir + "/\u202egnp.exe/c.mp3"; },
     [](const std::string& dir) { return dir + "/\\u202egnp.exe"; }, ENOENT},
    {"isolate_and_mark", [](const std::string& dir) { return dir + "/\u2067a\u200fb\u2069/c.mp3"; },
     [](const std::string& dir) { return dir + "/\\u2067a\\u200fb\\u2069"; }, ENOENT},
    {"line_separator", [](const std::string& dir) { return dir + "/a\u2028b\u2029c/c.mp3"; },
     [](const std::string& dir) { return dir + "/a\\u2028b\\u2029c"; }, ENOENT},
};

// One command, given the path at the place the page puts a path, and an
// existing folder for its other paths.
struct Command {
  const char* label;
  std::function<EngineReply(Engines&, PendingMaintenance&, const std::string& path, const std::string& dir)> call;
  // The command needs its path as text before any rule looks at it.
  bool refuses_non_unicode_first = false;
};

EngineReply run_copy(Engines& engines, const Json& request) {
  auto run = engines.read_prepare_request(request);
  if (!run) return fail(run.error());
  const CancelFlag cancel{false};
  NullEventSink events;
  return (*run)(cancel, events);
}

EngineReply run_preview(Engines& engines, PendingMaintenance& pending, const std::string& root,
                        const std::vector<std::string>& tracks) {
  auto run = engines.read_maintenance_request(Json{{"sourceRoot", root}, {"trackPaths", tracks}});
  if (!run) return fail(run.error());
  const CancelFlag cancel{false};
  NullEventSink events;
  return (*run)(cancel, pending, events);
}

const Command kCommands[] = {
    {"scan_library", [](Engines& e, PendingMaintenance&, const std::string& path, const std::string&) {
       return e.scan_library(path);
     }},
    {"identify_device", [](Engines& e, PendingMaintenance&, const std::string& path, const std::string&) {
       return e.identify_device(path);
     }},
    {"prepare_usb_source", [](Engines& e, PendingMaintenance&, const std::string& path, const std::string& dir) {
       return run_copy(e, Json{{"sourceRoot", path}, {"targetPath", dir}, {"folderName", "Out"},
                               {"trackPaths", {path + "/a.mp3"}}, {"numberedNames", true}});
     }},
    {"prepare_usb_target", [](Engines& e, PendingMaintenance&, const std::string& path, const std::string& dir) {
       return run_copy(e, Json{{"sourceRoot", dir}, {"targetPath", path}, {"folderName", "Out"},
                               {"trackPaths", {dir + "/a.mp3"}}, {"numberedNames", true}});
     }},
    {"create_diagnostic",
     [](Engines& e, PendingMaintenance&, const std::string& path, const std::string&) {
       const CancelFlag cancel{false};
       NullEventSink events;
       return e.create_diagnostic(path, "Order test", vm::Json(), cancel, events);
     },
     true},
    {"create_diagnostic_at_root", [](Engines& e, PendingMaintenance&, const std::string& path, const std::string&) {
       const CancelFlag cancel{false};
       NullEventSink events;
       return e.create_diagnostic_at_root(path, vm::Json(), cancel, events);
     }},
    {"preview_maintenance", [](Engines& e, PendingMaintenance& pending, const std::string& path, const std::string&) {
       return run_preview(e, pending, path, {path + "/a.mp3"});
     }},
    {"restore_maintenance", [](Engines& e, PendingMaintenance& pending, const std::string& path, const std::string&) {
       const CancelFlag cancel{false};
       NullEventSink events;
       return e.restore_maintenance(path, cancel, pending, events);
     }},
    {"get_maintenance_status", [](Engines& e, PendingMaintenance&, const std::string& path, const std::string&) {
       return e.maintenance_status(path);
     }},
};

// The program's engines, over temporary folders of this test.
class WithEngines {
 protected:
  TempDir dir_;
  Engines engines_ = real_engines(platform::real_file_system(), maintenance::test_support::host_volumes());
  PendingMaintenance pending_;
};

class ErrorPathText : public WithEngines, public testing::TestWithParam<std::tuple<Command, PathCase>> {};

TEST_P(ErrorPathText, NamesThePathBoundedWithItsControlCharactersEscaped) {
  const auto& [command, path_case] = GetParam();
  const std::string path = path_case.path(dir_.path());
  const std::string answer = refusal(command.call(engines_, pending_, path, dir_.path()));
  if (!path_case.unicode && command.refuses_non_unicode_first) {
    EXPECT_EQ(answer, paths::kNotUnicode);
    return;
  }
  EXPECT_EQ(answer, "无法访问 " + path_case.quoted(dir_.path()) + "：" + sys(path_case.error));
  EXPECT_TRUE(holds_no_control(answer)) << answer.substr(0, 200);
  EXPECT_TRUE(holds_no_layout_char(answer)) << answer.substr(0, 200);
  EXPECT_LT(answer.size(), 1'200u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ErrorPathText, testing::Combine(testing::ValuesIn(kCommands), testing::ValuesIn(kPathCases)),
    [](const testing::TestParamInfo<std::tuple<Command, PathCase>>& info) {
      return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// Names a folder can hold on disk: apply finds its folder gone, and says
// which, as every error quotes it; the preview's own values stay whole.
struct FolderName {
  const char* label;
  std::string name;
  std::string quoted;  // in an error
  std::string shown;   // in a value: every character as it is, ill-formed bytes as U+FFFD
};

class ErrorPathTextOnDisk : public WithEngines, public testing::TestWithParam<FolderName> {};

TEST_P(ErrorPathTextOnDisk, ApplyNamesTheFolderThatWentAway) {
  const std::string root = dir_.path(GetParam().name);
  dir_.make_dir(GetParam().name);
  dir_.write_file(GetParam().name + "/b.mp3", "second");
  dir_.write_file(GetParam().name + "/a.mp3", "first");
  EngineReply previewed = run_preview(engines_, pending_, root, {root + "/b.mp3", root + "/a.mp3"});
  ASSERT_TRUE(previewed) << previewed.error().message;
  const Json preview = Json::parse(*previewed);
  EXPECT_EQ(preview["sourceRoot"], dir_.path(GetParam().shown));

  std::filesystem::rename(root, dir_.path("moved"));
  const CancelFlag cancel{false};
  NullEventSink events;
  const std::string answer =
      refusal(engines_.apply_maintenance(preview["token"].get<std::string>(), cancel, pending_, events));
  EXPECT_EQ(answer, "无法访问 " + dir_.path(GetParam().quoted) + "：" + sys(ENOENT));
  EXPECT_TRUE(holds_no_control(answer)) << answer;
  EXPECT_TRUE(holds_no_layout_char(answer)) << answer;
}

INSTANTIATE_TEST_SUITE_P(Names, ErrorPathTextOnDisk,
                         testing::Values(FolderName{"bel", "\aring", "\\u0007ring", "\aring"},
                                         FolderName{"esc", "\x1b[31mred", "\\u001b[31mred", "\x1b[31mred"},
                                         FolderName{"c1", "next\u0085line", "next\\u0085line", "next\u0085line"},
                                         FolderName{"lone_surrogate", "a\xed\xa0\x80z", "a\uFFFD\uFFFD\uFFFDz",
                                                    "a\uFFFD\uFFFD\uFFFDz"},
                                         FolderName{"override", "\u202egnp.exe", "\\u202egnp.exe", "\u202egnp.exe"},
                                         FolderName{"paragraph_separator", "a\u2029b", "a\\u2029b", "a\u2029b"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Marks put into the folder's name and into the track names: control
// characters, and characters that reorder or break the text around them.
struct NameMarks {
  const char* label;
  std::string folder;
  std::string folder_quoted;
  std::string name;
  std::string name_quoted;
};

class ErrorNameText : public WithEngines, public testing::TestWithParam<NameMarks> {};

// Names found on disk, in the details of maintenance codes, a scan's
// warnings and the copy's texts.
TEST_P(ErrorNameText, DetailsWarningsAndNamesAreQuotedToo) {
  const NameMarks& marks = GetParam();
  const std::string folder = "m" + marks.folder;
  // The BEL makes "bel" a name a record cannot hold.
  const std::string bel = "bel\a" + marks.name + ".mp3";
  const std::string bel_quoted = "bel\\u0007" + marks.name_quoted + ".mp3";
  dir_.make_dir(folder);
  dir_.write_file(folder + "/A" + marks.name + ".mp3", "one");
  dir_.write_file(folder + "/a" + marks.name + ".mp3", "two");
  dir_.write_file(folder + "/" + bel, "three");
  const std::string root = dir_.path(folder);
  const std::string quoted_root = dir_.path("m" + marks.folder_quoted);

  // Two tracks whose names differ only in case: both are named.
  EXPECT_EQ(refusal(run_preview(engines_, pending_, root,
                                {root + "/A" + marks.name + ".mp3", root + "/a" + marks.name + ".mp3"})),
            "maintenance:duplicate: " + quoted_root + "/A" + marks.name_quoted + ".mp3\n" + quoted_root + "/a" +
                marks.name_quoted + ".mp3");
  // A name a record cannot hold (a control character, as Windows says).
  EXPECT_EQ(refusal(run_preview(engines_, pending_, root, {root + "/" + bel})),
            "maintenance:unsupportedName: " + quoted_root + "/" + bel_quoted);

  // The same track twice.
  EXPECT_EQ(refusal(run_copy(engines_, Json{{"sourceRoot", root}, {"targetPath", dir_.path()}, {"folderName", "Out"},
                                             {"trackPaths", {root + "/" + bel, root + "/" + bel}},
                                             {"numberedNames", true}})),
            fmt::format(fmt::runtime(copy::kDuplicateTrack), bel_quoted));

  // A link the scan does not follow.
  dir_.make_symlink("a.mp3", folder + "/link\a" + marks.name + ".mp3");
  EngineReply scanned = engines_.scan_library(root);
  ASSERT_TRUE(scanned) << scanned.error().message;
  EXPECT_THAT(Json::parse(*scanned)["warnings"],
              testing::Contains(fmt::format(fmt::runtime(scan::kLinkSkipped),
                                            quoted_root + "/link\\u0007" + marks.name_quoted + ".mp3")));
}

INSTANTIATE_TEST_SUITE_P(Marks, ErrorNameText,
                         testing::Values(NameMarks{"control", "\x1b[1m", "\\u001b[1m", "", ""},
                                         NameMarks{"layout", "\u202e", "\\u202e", "\u2028\u200e", "\\u2028\\u200e"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vm::app
