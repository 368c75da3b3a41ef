#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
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

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the started program has left its marker (each writes it
// whole under another name first and then renames it into place).
bool wait_for(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct HeldStartCase {
  const char* label;
  // The program's bytes and its arguments for a marker path.
  std::function<std::string()> contents;
  std::function<std::vector<std::string>(const std::string& marker)> arguments;
};

void PrintTo(const HeldStartCase& c, std::ostream* os) { *os << c.label; }

class ProcessHeldStart : public ::testing::TestWithParam<HeldStartCase> {};

// Between the write and the start the folder is renamed away and another
// folder of the same name, holding a program of the same name, is put in
// its place: the program that runs is still the one written.
TEST_P(ProcessHeldStart, RunsTheProgramOfTheHeldFolderAfterASwap) {
  const HeldStartCase& c = GetParam();
  test_support::TempDir temporary;
  ASSERT_EQ(::setenv("TMPDIR", temporary.path().c_str(), 1), 0);
  const std::string marker = temporary.path("marker");
  const std::string written = c.contents();
  auto program = PrivateProgram::write(bytes(written), "installer");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(program.has_value()) << program.error().message;

  const std::string folder = program->path().substr(0, program->path().rfind('/'));
  ASSERT_EQ(::rename(folder.c_str(), (folder + "-moved").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  {
    std::ofstream decoy(program->path(), std::ios::binary);
    decoy << "#!/bin/sh\nprintf swapped > '" << marker << ".tmp' && mv '" << marker << ".tmp' '" << marker << "'\n";
  }
  ASSERT_EQ(::chmod(program->path().c_str(), 0700), 0);

  const std::vector<std::string> arguments = c.arguments(marker);
  auto started = program->start(arguments);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(wait_for(marker)) << "the program did not run";
  EXPECT_EQ(read_whole(marker), "held");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProcessHeldStart,
    ::testing::Values(
        // The interpreter opens the script by the start path, after the exec.
        HeldStartCase{"Script",
                      [] { return std::string("#!/bin/sh\nprintf held > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"); },
                      [](const std::string& marker) { return std::vector<std::string>{marker}; }},
        // A copy of the system's shell as the ELF program.
        HeldStartCase{"Elf", [] { return read_whole("/bin/sh"); },
                      [](const std::string& marker) {
                        return std::vector<std::string>{"-c", "printf held > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                                        marker};
                      }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace platform
