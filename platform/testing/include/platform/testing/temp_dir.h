#pragma once
// A private temporary folder for one test, and helpers to lay out fixtures in
// it. Test-only: it calls the operating system directly. Every helper that
// fails records a GoogleTest failure (naming the path and the system error)
// and returns a neutral value, so the test goes on to report what it sees.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"

namespace platform::test_support {

class TempDir {
 public:
  // Creates a new private folder "vm-test-XXXXXX" under $TMPDIR (or /tmp).
  // path() is canonical (symbolic links on the way resolved), so the path
  // rules accept it.
  TempDir();
  // Removes the folder and everything in it. Symbolic links are removed, not
  // followed; another file system mounted inside is left alone.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `relative` ("a/b.mp3" gives "<path>/a/b.mp3"; "" gives
  // path()).
  std::string path(std::string_view relative) const;

  // Writes `bytes` to `relative`, creating or replacing the file; the folder
  // it lies in must exist.
  void write_file(std::string_view relative, std::string_view bytes) const;
  // The whole content of `relative` ("" after a recorded failure).
  std::string read_file(std::string_view relative) const;
  // Creates `relative` and any missing folders before it.
  void make_dir(std::string_view relative) const;
  // Creates the symbolic link `relative` pointing at `target` (taken as is,
  // so it may dangle).
  void make_symlink(std::string_view target, std::string_view relative) const;
  // Creates a FIFO at `relative`.
  void make_fifo(std::string_view relative) const;
  // Binds a UNIX socket at `relative` (and closes it; the entry stays).
  void make_socket(std::string_view relative) const;
  // True when an entry of that name exists (a dangling link counts).
  bool exists(std::string_view relative) const;
  // The names in the folder `relative`, sorted bytewise.
  std::vector<std::string> list(std::string_view relative = "") const;

 private:
  std::string path_;
};

// Opens the folder at `absolute_path` as a held folder by walking from "/"
// through `fs`, one component at a time (so `fs` sees and may fail every
// step, and a link on the way fails with ELOOP).
Result<Handle> open_directory_path(FileSystem& fs, std::string_view absolute_path);

}  // namespace platform::test_support
