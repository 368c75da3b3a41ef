// The program's engines behind the dispatcher, on real temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <stdlib.h>

#include "base/json.h"
#include "dispatcher.h"
#include "engines.h"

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
    std::string pattern = (fs::temp_directory_path() / "vm-real-engines-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    state_.register_operations(Operations::create());
    outbound_.set_wakeup([this] {
      std::lock_guard lock(mutex_);
      for (auto& item : outbound_.drain()) {
        if (item.kind == Outbound::Kind::kReply) replies_[item.reply_id] = vm::Json::parse(item.json);
      }
      arrived_.notify_all();
    });
    dispatcher_ = std::make_unique<Dispatcher>(state_, window_, outbound_,
                                               real_engines(platform::real_file_system()));
  }
  ~RealEnginesTest() override {
    dispatcher_.reset();
    fs::remove_all(root_);
  }

  void write_file(const fs::path& relative, std::string_view bytes) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }

  vm::Json call(std::string_view command, const vm::Json& args) {
    std::uint64_t id = ++next_id_;
    EXPECT_TRUE(dispatcher_->dispatch(id, command, vm::to_compact_json(args)));
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return replies_.contains(id); });
    return replies_.contains(id) ? replies_[id] : vm::Json("<no reply>");
  }

  fs::path root_;
  AppState state_;
  NoWindow window_;
  OutboundQueue outbound_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, vm::Json> replies_;
  std::uint64_t next_id_ = 0;
};

TEST_F(RealEnginesTest, ScanLibraryAnswersTheScanOfARealFolder) {
  write_file("notes.txt", "not audio");
  write_file("._hidden.mp3", "macOS metadata");
  vm::Json scan = call("scan_library", {{"path", root_.string()}});
  ASSERT_TRUE(scan.is_object()) << scan.dump();
  EXPECT_EQ(scan["rootPath"], root_.string());
  EXPECT_EQ(scan["tracks"], vm::Json::array());
  EXPECT_EQ(scan["skippedMetadata"], 1);
}

TEST_F(RealEnginesTest, ScanLibraryPassesTheEnginesRefusalOnUnchanged) {
  // An empty path is not refused by the handler; the path rule refuses it.
  vm::Json reply = call("scan_library", {{"path", ""}});
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  EXPECT_EQ(reply, "请选择绝对路径。");
}

}  // namespace
}  // namespace vm::app
