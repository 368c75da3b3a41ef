#include "diagnostic/diagnostic_folder.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_text.h"

#include "copy/prepare_copy.h"
#include "diagnostic/clips/test_clips.h"
#include "diagnostic/diagnostic_messages.h"
#include "paths/name_rules.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"
#include "paths/write_failure.h"

namespace vm::diagnostic {
namespace {

using platform::FileInfo;
using platform::FileSystem;
using platform::FileType;
using platform::Handle;

struct WrittenClip {
  std::string name;
  FileInfo identity;
};

// The call's temporary folder: held open through its parent, so that
// clean-up works on the folder that was made, never on a path text.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(FileSystem& fs) : fs_(fs) {}
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() { remove(); }

  // Holds the folder the file layer just made inside the temporary folder
  // it holds. From here on clean-up can reach the folder whatever happens.
  Result<void> hold(platform::TemporaryDirectory made) {
    parent_ = std::move(made.parent);
    name_ = std::move(made.name);
    auto folder = fs_.open_directory_at(parent_, name_);
    if (!folder) return fail(folder.error());
    auto info = fs_.stat(*folder);
    if (!info) return fail(info.error());
    folder_ = std::move(*folder);
    identity_ = *info;
    return {};
  }

  const Handle& folder() const { return folder_; }

  // Remembers a clip created in the folder, by the identity of its writing
  // handle, so that clean-up removes exactly that file.
  void wrote(std::string name, const FileInfo& identity) {
    written_.push_back(WrittenClip{std::move(name), identity});
  }

  // Removes the clips this call wrote that are still the files written, then
  // the folder if nothing else is left in it. Best effort; failures leave
  // entries in place. Unlinking a name never follows a link, so a link found
  // in the folder (under a clip's name or any other) is not removed and
  // what it points at is never touched.
  void remove() {
    if (!parent_) return;
    if (folder_) {
      for (const WrittenClip& clip : written_) {
        auto found = fs_.stat_at(folder_, clip.name);
        if (!found || found->type != FileType::kRegular || !platform::same_file(*found, clip.identity)) {
          continue;
        }
        (void)fs_.remove_file_at(folder_, clip.name);
      }
      auto here = fs_.stat_at(parent_, name_);
      if (!here || here->type != FileType::kDirectory || !platform::same_file(*here, identity_)) {
        release();
        return;
      }
    }
    // Only an empty folder can be removed: whatever else is left inside
    // keeps the folder in place.
    (void)fs_.remove_directory_at(parent_, name_);
    release();
  }

 private:
  void release() {
    folder_.reset();
    parent_.reset();
    written_.clear();
  }

  FileSystem& fs_;
  Handle parent_;
  std::string name_;
  Handle folder_;
  FileInfo identity_;
  std::vector<WrittenClip> written_;
};

Result<void> check_folder_cancelled(const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return fail(std::string(kDiagnosticFolderCancelledText));
  return {};
}

// Creates, writes and flushes one clip in the temporary folder; returns its
// full path as text. The writing handle closes on return.
Result<std::string> write_clip(FileSystem& fs, TemporaryFolder& temporary,
                               std::string_view canonical, const TestClip& clip) {
  auto file = fs.create_file_at(temporary.folder(), clip.file_name);
  if (!file) {
    return fail(error_text(kCannotCreateClip, clip.file_name,
                           paths::write_failure(fs, temporary.folder(), file.error())));
  }
  auto identity = fs.stat(*file);
  if (!identity) return fail(error_text(kCannotWriteClip, clip.file_name, identity.error()));
  temporary.wrote(std::string(clip.file_name), *identity);

  auto written = fs.write_all(*file, clip.bytes);
  if (!written) {
    return fail(error_text(kCannotWriteClip, clip.file_name,
                           paths::write_failure(fs, temporary.folder(), written.error(), clip.bytes.size())));
  }
  // The copy reads the clip back through another descriptor; flushing first
  // means it reads what the device holds.
  auto synced = fs.sync(*file);
  if (!synced) {
    return fail(error_text(kCannotWriteClip, clip.file_name,
                           paths::write_failure(fs, temporary.folder(), synced.error())));
  }
  return paths::path_to_utf8(paths::join_path(canonical, clip.file_name));
}

}  // namespace

copy::CopyOutcome<copy::CopyResult> create_diagnostic_folder(
    FileSystem& fs, platform::VolumeSource& volumes, platform::Clock& clock, std::string_view target_path,
    std::string_view folder_name, const CancelFlag& cancel, EventSink& events,
    std::optional<drives::ChosenVolume> target_volume) {
  VM_TRY_VOID(paths::validate_folder_name(folder_name));
  VM_TRY_VOID(check_folder_cancelled(cancel));

  auto made = fs.make_temporary_directory(kDiagnosticTemporaryPrefix);
  if (!made) return fail(error_text(kCannotMakeTemporary, made.error()));
  // From here on the destructor cleans up on every way out.
  TemporaryFolder temporary(fs);
  auto held = temporary.hold(std::move(*made));
  if (!held) return fail(error_text(kCannotReadTemporary, held.error()));
  auto canonical = fs.path_of(temporary.folder());
  if (!canonical) return fail(error_text(kCannotReadTemporary, canonical.error()));

  std::vector<std::string> tracks;
  tracks.reserve(kTestClipWriteOrder.size());
  for (int number : kTestClipWriteOrder) {
    VM_TRY_VOID(check_folder_cancelled(cancel));
    auto track = write_clip(fs, temporary, *canonical, test_clip(number));
    if (!track) return fail(track.error());
    tracks.push_back(std::move(*track));
  }

  copy::PrepareRequest request;
  auto source_root = paths::path_to_utf8(*canonical);
  if (!source_root) return fail(source_root.error());
  auto target = paths::path_to_utf8(target_path);
  if (!target) return fail(target.error());
  request.source_root = std::move(*source_root);
  request.target_path = std::move(*target);
  request.folder_name = std::string(folder_name);
  request.track_paths = std::move(tracks);
  request.numbered_names = false;
  request.target_volume = std::move(target_volume);

  return copy::prepare_copy(fs, volumes, clock, std::move(request), cancel, events);
}

copy::CopyOutcome<copy::CopyResult> create_diagnostic_folder(FileSystem& fs, platform::Clock& clock,
                                                             std::string_view target_path,
                                                             std::string_view folder_name,
                                                             const CancelFlag& cancel, EventSink& events) {
  return create_diagnostic_folder(fs, platform::real_volume_source(), clock, target_path,
                                  folder_name, cancel, events);
}

}  // namespace vm::diagnostic
