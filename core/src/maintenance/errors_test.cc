/*
 * Pins the exact wording of the maintenance errors, since callers tell them apart by text. The
 * cases build errors through the public functions and compare whole messages, then check that
 * has_code separates similar codes and that the cancel check follows its flag. No file is touched;
 * the system error is made from an errno.
 */
#include "maintenance/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "platform/file_system.h"

namespace vm::maintenance {
namespace {

TEST(MaintenanceErrors, CodedTexts) {
  EXPECT_EQ(maintenance_error(Code::kInvalidRecord).message, "maintenance:invalidRecord");
  EXPECT_EQ(maintenance_error(Code::kStalePlan).message, "maintenance:stalePlan");
  // Differs from the line above only in spelling, yet names another code, so the two must not be
  // merged.
  EXPECT_EQ(maintenance_error(Code::kStalePlanCommand).message, "maintenance:stale_plan");
  EXPECT_EQ(maintenance_error(Code::kStateUnavailable).message, "maintenance:state_unavailable");
  EXPECT_EQ(maintenance_error(Code::kSelectOriginalFolder).message, "maintenance:selectOriginalFolder");
  EXPECT_EQ(maintenance_error(Code::kUnsupportedName, "/m/a:b.mp3").message, "maintenance:unsupportedName: /m/a:b.mp3");
}

TEST(MaintenanceErrors, IoFormsCarryTheirDetail) {
  const vm::Error os = maintenance_io_error(platform::os_error(EIO));
  EXPECT_TRUE(os.message.starts_with("maintenance:io: ")) << os.message;
  // EIO is 5 on Linux, and the system's whole message, number included, must survive as the
  // detail.
  EXPECT_TRUE(os.message.ends_with(" (os error 5)")) << os.message;
  EXPECT_EQ(os.os_code, EIO);

  EXPECT_EQ(maintenance_io_error(std::runtime_error("writer broke")).message, "maintenance:io: writer broke");
  EXPECT_EQ(maintenance_io_error("prefix not found").message, "maintenance:io: prefix not found");
}

TEST(MaintenanceErrors, JoinKeepsBothTextsInOrder) {
  // The detail holds brackets, an arrow and a colon of its own, which must pass through unaltered.
  const vm::Error rename = maintenance_io_error("SetFileInformationByHandle [a -> b]: x (os error 17)");
  const vm::Error append = maintenance_error(Code::kJournalTooLarge);
  EXPECT_EQ(join_errors(rename, append).message,
            "maintenance:io: SetFileInformationByHandle [a -> b]: x (os error 17); maintenance:journalTooLarge");
}

TEST(MaintenanceErrors, HasCodeMatchesBareAndDetailedTextsOnly) {
  EXPECT_TRUE(has_code(maintenance_error(Code::kChanged), Code::kChanged));
  EXPECT_TRUE(has_code(maintenance_io_error("x"), Code::kIo));
  // The texts part after "stale", at "P" against "_", so neither is a prefix of the other.
  EXPECT_FALSE(has_code(maintenance_error(Code::kStalePlan), Code::kStalePlanCommand));
  // The prefix fits but "X" is left over, which is neither the end nor the start of a detail.
  EXPECT_FALSE(has_code(vm::Error{"maintenance:changedX"}, Code::kChanged));
  // A text without the lead-in never matches, whatever code is asked for.
  EXPECT_FALSE(has_code(vm::Error{"请选择绝对路径。"}, Code::kInvalidPath));
}

TEST(MaintenanceErrors, CancelCheckFollowsTheFlag) {
  CancelFlag flag{false};
  EXPECT_TRUE(check_maintenance_cancelled(flag).has_value());
  // The same flag is read again, so an earlier clear result must not stick.
  flag = true;
  auto result = check_maintenance_cancelled(flag);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "maintenance:cancelled");
}

}  // namespace
}  // namespace vm::maintenance
