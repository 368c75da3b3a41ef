// The program's engines behind the dispatcher, on real temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher.h"
#include "engines.h"
#include "platform/testing/temp_dir.h"

namespace vm::app {
namespace {

namespace fs = std::filesystem;

class NoWindow final : public WindowControl {
 public:
  bool has_main() override { return false; }
  vm::Result<void> show_main() override { return {}; }
  vm::Result<void> unminimize_main() override { return {}; }
  vm::Result<void> focus_main() override { return {}; }
};

class RealEnginesTest : public ::testing::Test {
 protected:
  RealEnginesTest() {
    state_.register_operations(Operations::create());
    outbound_.set_wakeup([this] {
      std::lock_guard lock(mutex_);
      for (auto& item : outbound_.drain()) {
        if (item.kind == Outbound::Kind::kReply) {
          replies_[item.reply_id] = vm::Json::parse(item.json);
        } else {
          events_.push_back(item.name);
        }
      }
      arrived_.notify_all();
    });
    dispatcher_ = std::make_unique<Dispatcher>(state_, window_, outbound_,
                                               real_engines(platform::real_file_system()));
  }
  ~RealEnginesTest() override { dispatcher_.reset(); }

  vm::Json call(std::string_view command, const vm::Json& args) {
    std::uint64_t id = ++next_id_;
    EXPECT_TRUE(dispatcher_->dispatch(id, command, vm::to_compact_json(args)));
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return replies_.contains(id); });
    return replies_.contains(id) ? replies_[id] : vm::Json("<no reply>");
  }

  platform::test_support::TempDir root_;
  AppState state_;
  NoWindow window_;
  OutboundQueue outbound_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, vm::Json> replies_;
  std::vector<std::string> events_;
  std::uint64_t next_id_ = 0;
};

TEST_F(RealEnginesTest, ScanLibraryAnswersTheScanOfARealFolder) {
  root_.write_file("notes.txt", "not audio");
  root_.write_file("._hidden.mp3", "macOS metadata");
  vm::Json scan = call("scan_library", {{"path", root_.path()}});
  ASSERT_TRUE(scan.is_object()) << scan.dump();
  EXPECT_EQ(scan["rootPath"], root_.path());
  EXPECT_EQ(scan["tracks"], vm::Json::array());
  EXPECT_EQ(scan["skippedMetadata"], 1);
}

TEST_F(RealEnginesTest, ScanLibraryPassesTheEnginesRefusalOnUnchanged) {
  // An empty path is not refused by the handler; the path rule refuses it.
  vm::Json reply = call("scan_library", {{"path", ""}});
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  EXPECT_EQ(reply, "请选择绝对路径。");
}

TEST_F(RealEnginesTest, PrepareUsbCopiesInOrderVerifiesAndFreesTheSlot) {
  root_.make_dir("music");
  root_.write_file("music/b.mp3", std::string(3000, 'b'));
  root_.write_file("music/a.mp3", std::string(2000, 'a'));
  root_.make_dir("usb");
  vm::Json request = {{"sourceRoot", root_.path("music")},
                      {"targetPath", root_.path("usb")},
                      {"folderName", "Mix"},
                      {"trackPaths", {root_.path("music/b.mp3"), root_.path("music/a.mp3")}},
                      {"numberedNames", true}};
  vm::Json result = call("prepare_usb", {{"request", request}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["filesCopied"], 2);
  EXPECT_EQ(result["bytesCopied"], 5000);
  EXPECT_TRUE(root_.exists("usb/Mix/000001_JVX_b.mp3"));
  EXPECT_TRUE(root_.exists("usb/Mix/000002_JVX_a.mp3"));
  EXPECT_TRUE(fs::exists(fs::path(result["manifestPath"].get<std::string>())));
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(events_.empty());
    for (const auto& name : events_) EXPECT_EQ(name, "prepare-progress");
  }
  EXPECT_FALSE(state_.operations()->is_busy());

  // The same folder name again: the engine refuses it, nothing is touched.
  vm::Json again = call("prepare_usb", {{"request", request}});
  ASSERT_TRUE(again.is_string()) << again.dump();
  EXPECT_EQ(fs::file_size(root_.path("usb/Mix/000001_JVX_b.mp3")), 3000u);
}

TEST_F(RealEnginesTest, PrepareUsbWithAMalformedRequestGetsTheReadersArgumentError) {
  vm::Json reply = call("prepare_usb", {{"request", {{"sourceRoot", "/m"}, {"targetPath", 5}}}});
  EXPECT_EQ(reply,
            "invalid args `request` for command `prepare_usb`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(state_.operations()->is_busy());
}

TEST_F(RealEnginesTest, DiagnosticAtRootWritesTheFourClipsAndItsManifest) {
  vm::Json result = call("create_diagnostic_at_root", {{"targetPath", root_.path()}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["filesCopied"], 4);
  EXPECT_TRUE(root_.exists("USB-Velmarine-Test-manifest.json"));
  EXPECT_FALSE(state_.operations()->is_busy());
}

TEST_F(RealEnginesTest, DiagnosticInANewFolderCopiesTheClipsWithTheCopyManifest) {
  vm::Json result = call("create_diagnostic", {{"targetPath", root_.path()}, {"folderName", "Order test"}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["filesCopied"], 4);
  EXPECT_TRUE(root_.exists("Order test/01-tone.mp3"));
  EXPECT_TRUE(root_.exists("Order test/USB-Velmarine-manifest.json"));
  // A name the folder-name rule refuses gets the engine's text; the slot is free again.
  vm::Json refused = call("create_diagnostic", {{"targetPath", root_.path()}, {"folderName", "a/b"}});
  EXPECT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_FALSE(state_.operations()->is_busy());
}

TEST_F(RealEnginesTest, DrivesAnswerAListAndTheVolumeOfAFolder) {
  vm::Json drives = call("list_drives", vm::Json::object());
  EXPECT_TRUE(drives.is_array()) << drives.dump();
  vm::Json drive = call("identify_device", {{"path", root_.path()}});
  ASSERT_TRUE(drive.is_object()) << drive.dump();
  EXPECT_TRUE(drive["mountPoint"].is_string());
  // A folder that does not exist gets the engine's text, never null.
  vm::Json missing = call("identify_device", {{"path", root_.path("nope")}});
  EXPECT_TRUE(missing.is_string()) << missing.dump();
}

}  // namespace
}  // namespace vm::app
