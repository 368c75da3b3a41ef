#pragma once
// The file layer under every maintenance operation: files and folders known
// by their stored identity (stored_identity.h: stable across a remount, for
// records, events and scope files), fingerprints that prove a file is still
// the same file, files held open for a whole run, and renames of a held file
// that never replace an existing name. "Is this still the file I hold?"
// within the process is answered by the live (st_dev, st_ino) of held
// descriptors (platform::same_file).
//
// Everything goes through platform::FileSystem, so a test layer can fail or
// "crash" any call. Errors are maintenance texts (errors.h): coded, or
// "maintenance:io: {detail}" with the system error text or one of the
// details "Open rename handle [{}]: {}", "Protect rename directory [{}]: {}"
// and "SetFileInformationByHandle [{} -> {}]: {}" (paths in display form).
// Texts of the path rules pass through unchanged. No operation changes
// anything on failure, and every handle opened here is closed before
// returning, except the rename handle that open_for_rename gives its caller.
// Synchronous; one thread per IdentityReader; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "maintenance/journal/records.h"
#include "maintenance/stored_identity.h"
#include "platform/file_system.h"

namespace vm::maintenance {

// Block size of a fingerprint's reads: one buffer of this size per call.
inline constexpr std::size_t kFingerprintBlock = 131072;

// A file of a run, held open from its first check to the run's last: the
// open file, the held folder whose entry names it, and that entry's name.
// Renames go through the held folder, so they act on the folder that was
// checked even if it moved meanwhile. Move-only; dropping it closes both.
class RenameHandle {
 public:
  RenameHandle(platform::Handle file, platform::Handle folder, std::string name, std::string path)
      : file_(std::move(file)), folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}

  // The open file (read-only: maintenance never writes a person's file).
  const platform::Handle& file() const { return file_; }
  // The folder that holds the file's current name.
  const platform::Handle& folder() const { return folder_; }
  // The file's current name in folder().
  const std::string& name() const { return name_; }
  // The full path of that name, for messages.
  const std::string& path() const { return path_; }

 private:
  friend vm::Result<void> rename_by_handle(platform::FileSystem&, RenameHandle&, std::string_view,
                                           std::string_view);
  platform::Handle file_;
  platform::Handle folder_;
  std::string name_;
  std::string path_;
};

struct HandleIdentity {
  Identity identity;
  std::uint64_t links = 0;
};

// Opens the file at a full path for a run: walks to its folder without
// following links and opens the entry itself. A failed walk or open gives
// the I/O form "Open rename handle [{path}]: {system text}"; a folder, link,
// FIFO, socket or device gives notRegularFile; a failed metadata read the
// system text alone.
vm::Result<RenameHandle> open_for_rename(platform::FileSystem& fs, std::string_view path);

// The stored identity of what a descriptor holds, and its link count.
vm::Result<HandleIdentity> handle_identity(IdentityReader& ids, const platform::Handle& handle);

// The stored identity of the file at a full path, read through its held
// folder without following the last name. A link, FIFO, socket or device
// gives notRegularFile; a folder the I/O error EISDIR (a folder is never a
// file here); a failed walk or read the I/O form with the system text. The
// link count is not looked at.
vm::Result<Identity> file_identity_at(IdentityReader& ids, std::string_view path);

// The stored identity of a folder: require_folder first (its texts
// unchanged), then the folder is opened again and read by descriptor (I/O
// form on failure). The root_identity of records and scope files.
vm::Result<Identity> folder_identity(IdentityReader& ids, std::string_view path);

// Stored identity, size and SHA-256 of an open file, read from offset 0 in blocks of
// kFingerprintBlock with `cancel` tested before every read (the one that
// finds the end included): cancelled. Not a regular file: notRegularFile;
// a link count other than 1: hardLink (before any byte is read); a size that
// moved while reading, or between the metadata reads before and after:
// changed. Leaves the file position at the end.
vm::Result<Fingerprint> file_fingerprint(IdentityReader& ids, const platform::Handle& file,
                                         const vm::CancelFlag& cancel);

// Renames the held file to the full path `target` without ever replacing an
// existing entry: rename_at (RENAME_NOREPLACE) from the held folder and name
// into the target's folder, opened by a link-free walk and held meanwhile.
// `source_path` names the file in messages only. Before the rename, the
// entry at the held name must be the held file, and after it the entry at
// the target must be too (live identities); otherwise changed. A target without a parent, not
// absolute, or with an empty, ".", ".." or NUL-holding name: invalidPath. The
// target folder cannot be opened: "Protect rename directory [{folder}]: {}".
// The rename fails (an existing target included, which stays untouched):
// "SetFileInformationByHandle [{source} -> {target}]: {}". Once the name has
// moved, `handle` follows it (folder, name and path of the target), also
// when only the folder flush after it failed or the check after it fails.
vm::Result<void> rename_by_handle(platform::FileSystem& fs, RenameHandle& handle,
                                  std::string_view source_path, std::string_view target_path);

// The file name of a stored relative path (its last piece when that is a
// normal name), borrowed from the text. None ("", a trailing "..", only
// separators) or a name that is not valid UTF-8: invalidPath.
vm::Result<std::string_view> file_name_text(std::string_view path);

}  // namespace vm::maintenance
