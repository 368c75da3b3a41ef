#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(Process, TheOwnProcessIsListedUnderItsExecutablesName) {
  auto own = own_executable_path();
  ASSERT_TRUE(own.has_value()) << own.error().message;
  const std::string name = own->substr(own->rfind('/') + 1);
  EXPECT_EQ(name, "process_posix_test");
  auto processes = list_user_processes();
  ASSERT_TRUE(processes.has_value()) << processes.error().message;
  EXPECT_TRUE(std::any_of(processes->begin(), processes->end(), [&](const ProcessInfo& process) {
    return process.pid == current_process_id() && process.executable_name == name;
  }));
}

// A program that cannot be run leaves nothing behind, and a name that is
// not one plain file name is refused before anything is made.
TEST(Process, AFailedStartLeavesNoFolder) {
  test_support::TempDir temporary;
  ASSERT_EQ(::setenv("TMPDIR", temporary.path().c_str(), 1), 0);
  const std::vector<std::string> arguments = {"--passive"};
  auto missing_interpreter = start_program_from_bytes(bytes("#!/nonexistent/interpreter\n"), "installer", arguments);
  ASSERT_FALSE(missing_interpreter.has_value());
  EXPECT_EQ(missing_interpreter.error().os_code, ENOENT) << missing_interpreter.error().message;
  for (std::string_view name : {"", ".", "..", "a/b"}) {
    auto refused = start_program_from_bytes(bytes("#!/bin/sh\n"), name, arguments);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().os_code, EINVAL) << name;
  }
  EXPECT_TRUE(temporary.list().empty());
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace platform
