#include "copy/copy_files.h"

#include <vector>

#include "base/error_text.h"
#include "base/sha256.h"
#include "copy/copy_records.h"
#include "copy/copy_messages.h"
#include "paths/native_path.h"

namespace vm::copy {
namespace {

using platform::FileSystem;
using platform::Handle;

// The loop's running state over all files of one call.
struct Run {
  FileSystem& fs;
  std::string_view source_root;
  const paths::PinnedChain& output;
  std::uint64_t total_files;
  std::uint64_t total_bytes;
  const CancelFlag& cancel;
  EventSink& events;
  CopyManifestWriter& manifest;
  std::vector<std::byte>& buffer;
  std::uint64_t completed = 0;
  std::uint64_t copied = 0;

  void progress(std::string_view phase, std::uint64_t completed_files,
                std::string_view current) const {
    emit_prepare_progress(events, PrepareProgress{std::string(phase), completed_files, total_files,
                                                  copied, total_bytes, std::string(current)});
  }
};

// One item from its first cancel point to its manifest entry. Every handle
// it opens is a local, so each way out closes them (check, copy, source,
// then the source's folder chain).
Result<void> copy_one(Run& run, const CopyPlanItem& item) {
  FileSystem& fs = run.fs;
  VM_TRY_VOID(check_cancelled(run.cancel));

  const std::optional<std::string_view> parent = paths::parent_path(item.source);
  const std::optional<std::string_view> name = paths::path_file_name(item.source);
  if (!parent || !name) return fail(std::string(kNoSourceFolder));
  auto source_chain = paths::pin_directory_chain(fs, *parent);
  if (!source_chain) return fail(source_chain.error());

  auto canonical = paths::check_no_links(fs, item.source);
  if (!canonical) return fail(canonical.error());
  if (!paths::path_starts_with(*canonical, run.source_root)) return fail(std::string(kSourceMoved));

  // Opened through the pinned folder, not by path again: the folder that
  // was checked is the one read from.
  auto source = paths::open_regular_file_at(fs, *source_chain, *name, /*share_write=*/false);
  if (!source) return fail(source.error());
  auto before = fs.stat(*source);
  if (!before) return fail(before.error());
  if (before->size != item.size || before->modified_ns != item.modified) {
    return fail(error_text(kChangedBeforeCopy, item.relative));
  }

  auto copy = paths::create_new_target_file_at(fs, run.output, item.output);
  if (!copy) return fail(copy.error());

  Sha256 copy_digest;
  run.progress("copying", run.completed, item.output);
  std::uint64_t read_count = 0;
  for (;;) {
    VM_TRY_VOID(check_cancelled(run.cancel));
    auto n = fs.read(*source, run.buffer);
    if (!n) return fail(error_text(kReadFailed, item.relative, n.error()));
    if (*n == 0) break;
    read_count += *n;
    // Tested before the write: the copy never receives a byte beyond the
    // planned size.
    if (read_count > item.size) return fail(error_text(kSourceGrew, item.relative));
    const std::span<const std::byte> block(run.buffer.data(), *n);
    auto written = fs.write_all(*copy, block);
    if (!written) return fail(error_text(kWriteFailed, item.output, written.error()));
    copy_digest.update(block);
    run.copied += *n;
    run.progress("copying", run.completed, item.output);
  }

  auto after = fs.stat(*source);
  if (!after) return fail(after.error());
  if (read_count != item.size || after->size != item.size ||
      after->modified_ns != item.modified) {
    return fail(error_text(kChangedDuringCopy, item.relative));
  }

  // The copy must be on the device before it is read back: the check then
  // proves what the device holds, and the manifest never lists a file that
  // a power cut could still take away.
  auto synced = fs.sync(*copy);
  if (!synced) return fail(error_text(kFlushFailed, item.output, synced.error()));
  // Once flushed the cached pages are clean and can be dropped, so the read
  // back comes from the device rather than from memory (best effort).
  fs.drop_cache(*copy);
  VM_TRY_VOID(check_cancelled(run.cancel));
  run.progress("verifying", run.completed, item.output);

  auto check = paths::open_regular_file_at(fs, run.output, item.output, /*share_write=*/true);
  if (!check) return fail(check.error());
  // The name was opened again and could have been swapped for another file
  // meanwhile: the file read back must be the file written.
  auto written_info = fs.stat(*copy);
  if (!written_info) return fail(written_info.error());
  auto check_info = fs.stat(*check);
  if (!check_info) return fail(check_info.error());
  if (!platform::same_file(*written_info, *check_info)) return fail(error_text(kDigestMismatch, item.output));

  Sha256 check_digest;
  std::uint64_t check_count = 0;
  for (;;) {
    VM_TRY_VOID(check_cancelled(run.cancel));
    auto n = fs.read(*check, run.buffer);
    if (!n) return fail(error_text(kCheckFailed, item.output, n.error()));
    if (*n == 0) break;
    check_count += *n;
    check_digest.update(std::span<const std::byte>(run.buffer.data(), *n));
  }
  const Sha256Digest digest = copy_digest.finish();
  if (check_count != item.size || check_digest.finish() != digest) {
    return fail(error_text(kDigestMismatch, item.output));
  }
  VM_TRY_VOID(check_cancelled(run.cancel));

  VM_TRY_VOID(run.manifest.record(
      CopyManifestFile{run.completed + 1, item.relative, item.output, item.size, to_hex(digest)}));
  run.progress("verifying", run.completed + 1, item.output);
  return {};
}

}  // namespace

Result<void> check_cancelled(const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return fail(std::string(kCancelledText));
  return {};
}

Result<void> copy_planned_files(FileSystem& fs, std::span<const CopyPlanItem> plan,
                                std::string_view source_root, const paths::PinnedChain& output,
                                std::uint64_t total, const CancelFlag& cancel, EventSink& events,
                                CopyManifestWriter& manifest) {
  std::vector<std::byte> buffer(kCopyBlockBytes);
  Run run{fs, source_root, output, plan.size(), total, cancel, events, manifest, buffer};
  for (const CopyPlanItem& item : plan) {
    VM_TRY_VOID(copy_one(run, item));
    ++run.completed;
  }
  return {};
}

}  // namespace vm::copy
