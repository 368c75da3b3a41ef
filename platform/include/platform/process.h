#pragma once
// The running program as one process among others: its own executable and
// arguments (its id: platform/clock.h), the other processes of the same user, starting a program made
// of bytes held in memory, and ending at once. The POSIX side reads /proc
// and starts programs with posix_spawn; every function may be called from
// any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  // The file name of the process's executable (raw bytes, no folder).
  std::string executable_name;
};

// The full path of the running program's executable. A file that was
// replaced or removed since the program started still counts as its path
// (the kernel's " (deleted)" mark is dropped). Fails with the system's
// error when the path cannot be read.
vm::Result<std::string> own_executable_path();

// The running program's command-line arguments after the program path, as
// it received them. Empty when they cannot be read.
std::vector<std::string> program_arguments();

// Every process of the calling user with the file name of its executable,
// the calling process included. A process that ends during the walk, that
// belongs to another user, or whose executable cannot be read (kernel
// threads, processes that forbid it) is left out. Fails only when the list
// of processes itself cannot be read.
vm::Result<std::vector<ProcessInfo>> list_user_processes();

// A program written into a new private folder of the system's temporary
// folder, which stays held open. It is started through that held folder,
// never by its path text again: a folder renamed, or another put under its
// name, after the write changes nothing of what runs.
class PrivateProgram {
 public:
  // Writes `contents` as the new file `file_name` (mode 0700) in a new
  // private folder of $TMPDIR (when it is an absolute path) or /tmp: made by
  // mkdtemp, so created exclusively with mode 0700, then checked through
  // its descriptor to be a folder of the calling user that no one else may
  // enter. Flushes the file and the folder. On failure nothing stays behind
  // and the system's error is answered (EINVAL for a `file_name` that is
  // not one plain file name).
  static vm::Result<PrivateProgram> write(std::span<const std::byte> contents, std::string_view file_name);

  PrivateProgram(PrivateProgram&& other) noexcept;
  PrivateProgram& operator=(PrivateProgram&& other) noexcept;
  PrivateProgram(const PrivateProgram&) = delete;
  PrivateProgram& operator=(const PrivateProgram&) = delete;
  // Closes the held folder; the files stay.
  ~PrivateProgram();

  // The path the file was written at, for messages only.
  std::string path() const { return folder_path_ + "/" + name_; }

  // Starts the program in a session of its own, without waiting for it,
  // through the held folder: descriptor 3 of the new process holds the
  // folder (open, not closed on exec) and the kernel runs
  // "/proc/self/fd/3/" + the file name, so it finds the file in the very
  // folder it was written to; a "#!" script's interpreter opens that same
  // path. argv[0] is that path, followed by `arguments`, each as its own
  // argument (no shell, nothing is quoted or split); the environment of
  // this process; standard input from /dev/null. Fails with the system's
  // error when it cannot be started.
  vm::Result<void> start(std::span<const std::string> arguments) const;

  // Removes the file, then the folder while its path still names the held
  // folder. For a program that will not be started.
  void remove();

 private:
  PrivateProgram() = default;
  std::string folder_path_;
  std::string name_;
  // The held folder; -1 once moved from.
  int folder_ = -1;
};

// Writes `contents` as a PrivateProgram named `file_name` and starts it
// with `arguments`. Answers the path it was written at; on failure the file
// and the folder are removed again and the system's error is answered.
vm::Result<std::string> start_program_from_bytes(std::span<const std::byte> contents, std::string_view file_name,
                                                 std::span<const std::string> arguments);

// Flushes standard output and error and ends the process at once with
// `code`: no static destructor and no exit handler runs, so a worker
// thread may call it while the main loop and other threads still run.
[[noreturn]] void end_process_now(int code);

}  // namespace platform
