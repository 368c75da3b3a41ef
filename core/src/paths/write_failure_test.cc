#include "paths/write_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/testing/fault_injecting_file_system.h"
#include "platform/testing/temp_dir.h"

namespace vm::paths {
namespace {

using platform::test_support::FaultInjectingFileSystem;
using platform::test_support::Op;
using platform::test_support::TempDir;

// A write that failed with `error` on a volume with `available` bytes free
// (nullopt: the real figure, plenty here) that still had `still_needed`
// bytes to write.
struct FullCase {
  const char* label;
  int error;
  std::optional<std::uint64_t> available;
  std::uint64_t still_needed;
  bool full;
  friend std::ostream& operator<<(std::ostream& os, const FullCase& c) { return os << c.label; }
};

class WriteFailure : public testing::TestWithParam<FullCase> {};

TEST_P(WriteFailure, CallsTheDriveFullWhenTheRoomRanOut) {
  const FullCase& c = GetParam();
  TempDir dir;
  FaultInjectingFileSystem fs(platform::real_file_system());
  fs.set_available_bytes(c.available);
  auto held = platform::test_support::open_directory_path(fs, dir.path());
  ASSERT_TRUE(held);
  const Error cause = platform::os_error(c.error);
  const Error told = write_failure(fs, *held, cause, c.still_needed);
  EXPECT_EQ(told.message, c.full ? "磁盘已满：" + cause.message : cause.message);
  EXPECT_EQ(told.os_code, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailure,
    testing::Values(
        // The system says so, whatever the figure.
        FullCase{"no_space", ENOSPC, std::nullopt, 0, true},
        FullCase{"quota", EDQUOT, std::nullopt, 0, true},
        FullCase{"no_space_unknown_figure", ENOSPC, platform::kUnknownAvailableBytes, 0, true},
        // A full FAT drive on fusefat answers EPERM: full when the room is
        // less than the write still needed, or next to none.
        FullCase{"eperm_less_than_needed", EPERM, 30 * 1024, 256 * 1024, true},
        FullCase{"eperm_nearly_nothing_left", EPERM, 30 * 1024, 0, true},
        FullCase{"eperm_nothing_left", EPERM, 0, 0, true},
        FullCase{"eperm_with_room", EPERM, 64u << 20, 256 * 1024, false},
        FullCase{"eio_with_room", EIO, 64u << 20, 1 << 20, false},
        // No figure: nothing is claimed.
        FullCase{"eperm_unknown_figure", EPERM, platform::kUnknownAvailableBytes, 256 * 1024, false},
        // Causes of their own are never called full.
        FullCase{"name_taken", EEXIST, 0, 0, false},
        FullCase{"read_only_drive", EROFS, 0, 0, false},
        FullCase{"permission", EACCES, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WriteFailureFigure, AnUnreadableFigureIsNoClaim) {
  TempDir dir;
  FaultInjectingFileSystem fs(platform::real_file_system());
  auto held = platform::test_support::open_directory_path(fs, dir.path());
  ASSERT_TRUE(held);
  fs.fail_call(Op::kAvailableBytes, 1, EIO);
  const Error cause = platform::os_error(EPERM);
  EXPECT_EQ(write_failure(fs, *held, cause, 1 << 20).message, cause.message);
}

}  // namespace
}  // namespace vm::paths
