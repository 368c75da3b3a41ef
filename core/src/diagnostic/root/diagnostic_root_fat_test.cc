// The root test on a real FAT32 volume (an image mounted through fusefat):
// what a player reads is the raw directory, so the order in which the clips
// were created must be the order of their directory entries on the image.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/root/diagnostic_root.h"
#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::diagnostic {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;
using testing::ElementsAre;

bool run(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

// The standard output of `command`, or nullopt when it failed.
std::optional<std::string> output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
    out.append(buffer.data(), n);
  }
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

bool is_mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, target;
    fields >> id >> parent >> numbers >> root >> target;
    if (target == dir) return true;
  }
  return false;
}

// fusefat loses track of a file's clusters when an open file is truncated
// to 0 bytes: the next write beyond the first cluster fails with EPERM,
// while a fresh descriptor of the same file writes fine. A real FAT driver
// has no such fault, so this layer hands the truncated file a fresh
// descriptor under the same number and passes everything else through.
class FreshDescriptorAfterTruncate final : public platform::FileSystem {
 public:
  explicit FreshDescriptorAfterTruncate(platform::FileSystem& inner) : inner_(inner) {}

  Result<void> truncate(const platform::Handle& file, std::uint64_t length) override {
    VM_TRY_VOID(inner_.truncate(file, length));
    if (length != 0) return {};
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    const int fresh = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fresh < 0) return vm::fail(platform::os_error(errno));
    const int replaced = ::dup3(fresh, file.fd(), O_CLOEXEC);
    const int error = errno;
    ::close(fresh);
    if (replaced < 0) return vm::fail(platform::os_error(error));
    return {};
  }

  Result<platform::Handle> open_root() override { return inner_.open_root(); }
  Result<platform::Handle> open_directory_at(const platform::Handle& dir,
                                             std::string_view name) override {
    return inner_.open_directory_at(dir, name);
  }
  Result<void> make_directory_at(const platform::Handle& dir, std::string_view name) override {
    return inner_.make_directory_at(dir, name);
  }
  Result<std::unique_ptr<platform::DirectoryListing>> list_directory(
      const platform::Handle& dir) override {
    return inner_.list_directory(dir);
  }
  Result<void> sync_directory(const platform::Handle& dir) override {
    return inner_.sync_directory(dir);
  }
  Result<platform::FileInfo> stat_at(const platform::Handle& dir, std::string_view name) override {
    return inner_.stat_at(dir, name);
  }
  Result<platform::FileInfo> stat(const platform::Handle& handle) override {
    return inner_.stat(handle);
  }
  Result<std::string> path_of(const platform::Handle& handle) override {
    return inner_.path_of(handle);
  }
  // fusefat reports no blocks at all to statvfs; a real FAT driver reports
  // the free clusters, which the image has plenty of.
  Result<std::uint64_t> available_bytes(const platform::Handle&) override { return 20'000'000; }
  Result<std::uint64_t> name_max(const platform::Handle& dir) override { return inner_.name_max(dir); }
  Result<platform::Handle> open_file_at(const platform::Handle& dir, std::string_view name,
                                        platform::Access access) override {
    return inner_.open_file_at(dir, name, access);
  }
  Result<platform::Handle> create_file_at(const platform::Handle& dir,
                                          std::string_view name) override {
    return inner_.create_file_at(dir, name);
  }
  Result<std::size_t> read(const platform::Handle& file, std::span<std::byte> buffer) override {
    return inner_.read(file, buffer);
  }
  Result<void> write_all(const platform::Handle& file, std::span<const std::byte> data) override {
    return inner_.write_all(file, data);
  }
  Result<void> seek(const platform::Handle& file, std::uint64_t offset) override {
    return inner_.seek(file, offset);
  }
  Result<void> sync(const platform::Handle& file) override { return inner_.sync(file); }
  void drop_cache(const platform::Handle& file) override { inner_.drop_cache(file); }
  void start_writeback(const platform::Handle& file, std::uint64_t offset, std::uint64_t length) override {
    inner_.start_writeback(file, offset, length);
  }
  Result<void> rename_at(const platform::Handle& from_dir, std::string_view from,
                         const platform::Handle& to_dir, std::string_view to) override {
    return inner_.rename_at(from_dir, from, to_dir, to);
  }
  Result<void> replace_file_at(const platform::Handle& dir, std::string_view from,
                               const platform::FileInfo& from_file, std::string_view to,
                               const platform::FileInfo& to_file) override {
    return inner_.replace_file_at(dir, from, from_file, to, to_file);
  }
  Result<void> remove_file_at(const platform::Handle& dir, std::string_view name) override {
    return inner_.remove_file_at(dir, name);
  }
  Result<void> remove_directory_at(const platform::Handle& dir, std::string_view name) override {
    return inner_.remove_directory_at(dir, name);
  }
  Result<platform::TemporaryDirectory> make_temporary_directory(std::string_view prefix) override {
    return inner_.make_temporary_directory(prefix);
  }

 private:
  platform::FileSystem& inner_;
};

class FatRootDiagnostic : public testing::Test {
 protected:
  void SetUp() override {
    if (!run("test -r /dev/fuse -a -w /dev/fuse")) GTEST_SKIP() << "FUSE is not available (/dev/fuse)";
    if (!run("command -v fusefat && command -v mkfs.vfat && command -v fusermount && "
             "command -v fatsort && command -v mtype && command -v fsck.vfat")) {
      GTEST_SKIP() << "fusefat, mkfs.vfat, fusermount, fatsort, mtools or fsck.vfat is not installed";
    }
    image_ = temp_.path("fat32.img");
    temp_.make_dir("mnt");
    mount_ = temp_.path("mnt");
    ASSERT_TRUE(run("mkfs.vfat -C -F 32 " + shell_quoted(image_) + " 40000"));
    if (!run("fusefat -o rw+ " + shell_quoted(image_) + " " + shell_quoted(mount_))) {
      GTEST_SKIP() << "fusefat could not mount the image (FUSE refused here)";
    }
    mounted_ = true;
    for (int i = 0; i < 100 && !is_mounted(mount_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(is_mounted(mount_)) << "the FUSE mount did not appear";
  }

  void TearDown() override { unmount(); }

  // Unmounting also writes back everything fusefat still holds.
  void unmount() {
    if (!mounted_) return;
    for (int i = 0; i < 50 && !run("fusermount -u " + shell_quoted(mount_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < 100 && is_mounted(mount_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mounted_ = is_mounted(mount_);
  }

  TempDir temp_;
  std::string image_;
  std::string mount_;
  bool mounted_ = false;
};

TEST_F(FatRootDiagnostic, RawDirectoryOrderIsTheWriteOrder) {
  FreshDescriptorAfterTruncate fat_quirks(platform::real_file_system());
  FaultInjectingFileSystem fs(fat_quirks);
  CancelFlag cancel{false};
  NullEventSink events;
  Result<copy::CopyResult> result = create_diagnostic_at_root_core(fs, mount_, cancel, events);
  ASSERT_TRUE(result) << result.error().message << "\n"
                      << testing::PrintToString(fs.log_lines({Op::kCreateFileAt, Op::kSeek, Op::kTruncate, Op::kWriteAll, Op::kSync}));
  unmount();
  ASSERT_FALSE(mounted_) << "the image could not be unmounted";

  // fatsort -l prints each folder's entries in their on-disk order.
  std::optional<std::string> listing = output_of("fatsort -l " + shell_quoted(image_));
  ASSERT_TRUE(listing) << "fatsort -l failed";
  std::vector<std::string> root_entries;
  std::istringstream lines(*listing);
  std::string line;
  bool in_root = false;
  while (std::getline(lines, line)) {
    if (line == "/") {
      in_root = true;
    } else if (in_root && line.empty()) {
      break;
    } else if (in_root) {
      root_entries.push_back(line);
    }
  }
  EXPECT_THAT(root_entries,
              ElementsAre(kTestManifestName, kRootClipNames[2], kRootClipNames[0],
                          kRootClipNames[3], kRootClipNames[1]))
      << *listing;
  EXPECT_TRUE(run("fsck.vfat -n " + shell_quoted(image_))) << "the image does not check clean";

  std::optional<std::string> manifest =
      output_of("mtype -i " + shell_quoted(image_) + " ::" + std::string(kTestManifestName));
  ASSERT_TRUE(manifest) << "mtype could not read the manifest";
  const Json json = Json::parse(*manifest);
  EXPECT_EQ(json["status"], "complete");
  EXPECT_EQ(json["files"].size(), 4u);
}

}  // namespace
}  // namespace vm::diagnostic
