#include "copy/copy_files.h"

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/error_text.h"
#include "base/sha256.h"
#include "copy/block_hasher.h"
#include "copy/copy_records.h"
#include "copy/copy_messages.h"
#include "paths/native_path.h"
#include "paths/quoted_path.h"
#include "paths/write_failure.h"

namespace vm::copy {
namespace {

using platform::FileSystem;
using platform::Handle;
using Block = BlockHasher::Lease;

// Blocks that exist at once: the one being read or written, those queued
// for hashing, and those read ahead from the next file's source (2 MiB).
constexpr std::size_t kBlocksInFlight = 8;
// Blocks of the next file's source read while the file before it is read
// back; the rest stay free for that read back.
constexpr std::size_t kReadAheadBlocks = 4;
static_assert(kReadAheadBlocks + 2 <= kBlocksInFlight,
              "the read back needs two blocks of its own to keep the hashing busy");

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
  BlockHasher& hasher;
  std::uint64_t completed = 0;
  std::uint64_t copied = 0;

  void progress(std::string_view phase, std::uint64_t completed_files,
                std::string_view current) const {
    emit_prepare_progress(events, PrepareProgress{std::string(phase), completed_files, total_files,
                                                  copied, total_bytes, std::string(current)});
  }
};

// The source of one plan item: found again through its pinned folder chain,
// opened, checked against the plan, and read block by block.
//
// While the file before it is read back, the source may already be opened
// and its first blocks read into memory (read_ahead). Nothing is created for
// it then, and whatever that meets (a failure, a source that grew) is kept
// and reported only where the copy of this item reaches it: the file before
// is verified and recorded first, and the texts, events and cancel points
// come in the order of a copy that reads each block when it writes it.
class SourceReader {
 public:
  SourceReader(Run& run, const CopyPlanItem& item) : run_(&run), item_(&item) {}

  // One step ahead, none once the cancel flag is set: open the source
  // (first call), then read one more block while fewer than
  // kReadAheadBlocks are held, and until the end or a failure.
  void read_ahead() {
    if (is_cancelled(run_->cancel)) return;
    if (!opened_) {
      opened_ = open_source();
      return;
    }
    if (!*opened_ || failure_ || ended_ || ahead_.size() >= kReadAheadBlocks) return;
    Result<std::optional<Block>> block = read_block();
    if (!block) {
      failure_ = std::move(block).error();
    } else if (*block) {
      ahead_.push_back(std::move(**block));
    }
  }

  // The item's cancel point, then the source opened and checked against
  // the plan (now, unless read_ahead did it).
  Result<void> open() {
    VM_TRY_VOID(check_cancelled(run_->cancel));
    if (!opened_) opened_ = open_source();
    return *opened_;
  }

  // The cancel point before each block, then the next block of the source:
  // one read ahead, or one read now; nothing at the end. After open().
  Result<std::optional<Block>> next_block() {
    VM_TRY_VOID(check_cancelled(run_->cancel));
    if (!ahead_.empty()) {
      Block block = std::move(ahead_.front());
      ahead_.pop_front();
      return std::optional<Block>(std::move(block));
    }
    if (failure_) return fail(*failure_);
    return read_block();
  }

  const Handle& file() const { return file_; }
  // Bytes read from the source so far.
  std::uint64_t read_count() const { return read_count_; }

 private:
  Result<void> open_source() {
    FileSystem& fs = run_->fs;
    const std::optional<std::string_view> parent = paths::parent_path(item_->source);
    const std::optional<std::string_view> name = paths::path_file_name(item_->source);
    if (!parent || !name) return fail(std::string(kNoSourceFolder));
    auto chain = paths::pin_directory_chain(fs, *parent);
    if (!chain) return fail(chain.error());
    chain_ = std::move(*chain);

    auto canonical = paths::check_no_links(fs, item_->source);
    if (!canonical) return fail(canonical.error());
    if (!paths::path_starts_with(*canonical, run_->source_root)) {
      return fail(std::string(kSourceMoved));
    }
    // Opened through the pinned folder, not by path again: the folder that
    // was checked is the one read from.
    auto file = paths::open_regular_file_at(fs, chain_, *name, /*share_write=*/false);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    auto before = fs.stat(file_);
    if (!before) return fail(before.error());
    if (before->size != item_->size || before->modified_ns != item_->modified) {
      return fail(error_text(kChangedBeforeCopy, paths::quoted_path(item_->relative)));
    }
    return {};
  }

  Result<std::optional<Block>> read_block() {
    if (ended_) return std::optional<Block>();
    Block block = run_->hasher.take();
    auto n = run_->fs.read(file_, block.space());
    if (!n) return fail(error_text(kReadFailed, paths::quoted_path(item_->relative), n.error()));
    if (*n == 0) {
      ended_ = true;
      return std::optional<Block>();
    }
    read_count_ += *n;
    // Tested before the block is written: the copy never receives a byte
    // beyond the planned size.
    if (read_count_ > item_->size) return fail(error_text(kSourceGrew, paths::quoted_path(item_->relative)));
    block.set_size(*n);
    return std::optional<Block>(std::move(block));
  }

  Run* run_;
  const CopyPlanItem* item_;
  std::optional<Result<void>> opened_;
  paths::PinnedChain chain_;
  Handle file_;
  std::deque<Block> ahead_;
  std::optional<Error> failure_;
  bool ended_ = false;
  std::uint64_t read_count_ = 0;
};

// One item from its first cancel point to its manifest entry; `next`, when
// there is a next item, is read ahead while this one is read back. Every
// handle it opens is held by a local or by `source`, so each way out closes
// them (check, copy, then the source and its folder chain); the digests wait
// for their queued blocks before they go.
Result<void> copy_one(Run& run, const CopyPlanItem& item, SourceReader& source,
                      SourceReader* next) {
  FileSystem& fs = run.fs;
  VM_TRY_VOID(source.open());

  auto copy = paths::create_new_target_file_at(fs, run.output, item.output);
  if (!copy) return fail(copy.error());

  // Each block is written and then hashed on the helper thread while the
  // next one is read and written; the digest is of the bytes written, which
  // are the bytes read. The device starts writing each block at once, so
  // that the flush below waits for little more than the last blocks.
  HashedDigest copy_digest(run.hasher);
  run.progress("copying", run.completed, item.output);
  std::uint64_t write_count = 0;
  for (;;) {
    Result<std::optional<Block>> block = source.next_block();
    if (!block) return fail(std::move(block).error());
    if (!*block) break;
    const std::size_t n = (*block)->bytes().size();
    auto written = fs.write_all(*copy, (*block)->bytes());
    if (!written) {
      const Error cause = paths::write_failure(fs, run.output.folder(), written.error(), item.size - write_count);
      return fail(error_text(kWriteFailed, paths::quoted_path(item.output), cause));
    }
    fs.start_writeback(*copy, write_count, n);
    write_count += n;
    copy_digest.feed(std::move(**block));
    run.copied += n;
    run.progress("copying", run.completed, item.output);
  }

  auto after = fs.stat(source.file());
  if (!after) return fail(after.error());
  if (source.read_count() != item.size || after->size != item.size ||
      after->modified_ns != item.modified) {
    return fail(error_text(kChangedDuringCopy, paths::quoted_path(item.relative)));
  }

  // The copy must be on the device before it is read back: the check then
  // proves what the device holds, and the manifest never lists a file that
  // a power cut could still take away.
  auto synced = fs.sync(*copy);
  if (!synced) {
    const Error cause = paths::write_failure(fs, run.output.folder(), synced.error());
    return fail(error_text(kFlushFailed, paths::quoted_path(item.output), cause));
  }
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
  if (!platform::same_file(*written_info, *check_info)) {
    return fail(error_text(kDigestMismatch, paths::quoted_path(item.output)));
  }

  // The read back runs ahead of its hashing, and between two of its blocks
  // the next file's source is opened and its first blocks read, while this
  // device is busy with the read back.
  HashedDigest check_digest(run.hasher);
  std::uint64_t check_count = 0;
  for (;;) {
    VM_TRY_VOID(check_cancelled(run.cancel));
    Block block = run.hasher.take();
    auto n = fs.read(*check, block.space());
    if (!n) return fail(error_text(kCheckFailed, paths::quoted_path(item.output), n.error()));
    if (*n == 0) break;
    check_count += *n;
    block.set_size(*n);
    check_digest.feed(std::move(block));
    if (next != nullptr) next->read_ahead();
  }
  const Sha256Digest digest = copy_digest.finish();
  if (check_count != item.size || check_digest.finish() != digest) {
    return fail(error_text(kDigestMismatch, paths::quoted_path(item.output)));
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
  // Declared first, so that it outlives every block and digest of the loop:
  // its destructor stops and joins the helper thread on every way out.
  BlockHasher hasher(kBlocksInFlight, kCopyBlockBytes);
  Run run{fs, source_root, output, plan.size(), total, cancel, events, manifest, hasher};
  std::unique_ptr<SourceReader> next;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::unique_ptr<SourceReader> source =
        next ? std::move(next) : std::make_unique<SourceReader>(run, plan[i]);
    if (i + 1 < plan.size()) next = std::make_unique<SourceReader>(run, plan[i + 1]);
    VM_TRY_VOID(copy_one(run, plan[i], *source, next.get()));
    ++run.completed;
  }
  return {};
}

}  // namespace vm::copy
