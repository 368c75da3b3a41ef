#pragma once
// What the update install asks of the system: the running program and its
// arguments, the processes of the user, starting the installer and ending
// the program. The defaults are the platform's; tests replace single
// members.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace vm::updater {

struct InstallSystem {
  std::function<vm::Result<std::string>()> own_executable_path = &platform::own_executable_path;
  std::function<std::uint32_t()> current_process_id = &platform::current_process_id;
  std::function<vm::Result<std::vector<platform::ProcessInfo>>()> list_processes = &platform::list_user_processes;
  // The running program's arguments after its path, for a relaunch.
  std::function<std::vector<std::string>()> program_arguments = &platform::program_arguments;
  // Writes the bytes as an executable named `file_name` into a new private
  // folder and starts it with `arguments`; see
  // platform::start_program_from_bytes.
  std::function<vm::Result<std::string>(std::span<const std::byte> contents, std::string_view file_name,
                                        std::span<const std::string> arguments)>
      start_program = &platform::start_program_from_bytes;
  // Ends the process at once with the code; does not return in the program.
  std::function<void(int code)> end_process = &platform::end_process_now;
};

}  // namespace vm::updater
