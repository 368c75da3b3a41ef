#include "update_check.h"

#include "base/unicode.h"
#include "update_url.h"

namespace vm::updater {
namespace {

bool may_start_check(UpdatePhase phase) {
  return phase == UpdatePhase::kIdle || phase == UpdatePhase::kUpToDate || phase == UpdatePhase::kAvailable ||
         phase == UpdatePhase::kError;
}

// The download URL as libcurl writes it out, when the release may be
// offered: that URL is plain HTTPS and the signature is not blank.
std::optional<std::string> acceptable_download_url(const ReleaseRecord& release) {
  auto url = parse_url(release.download_url);
  if (!url || !is_secure_update_url(*url) || vm::trim_unicode_white_space(release.signature).empty()) {
    return std::nullopt;
  }
  return std::move(url->url);
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    // Step over the lead byte and its continuation bytes.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

vm::Result<UpdateState> check_for_updates(Updates& updates, vm::EventSink& events, bool manual) {
  {
    auto data = updates.lock();
    if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
    if (!is_active(*data) || !may_start_check(data->state.phase)) return data->state;
    UpdateState& state = data->state;
    state.phase = UpdatePhase::kChecking;
    state.error_code.reset();
    state.version.reset();
    state.notes.reset();
    state.skipped = false;
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
    data->pending_update.reset();
    data->package.reset();
    publish_update_state(state, events);
  }

  // No lock is held while the network is used. An active updater always has
  // its plug-in; without one the check fails like any other.
  const UpdaterContext& context = updates.context();
  vm::Result<std::optional<ReleaseRecord>> answer =
      context.plugin ? check_release(*context.plugin, context.current_version, context.check_settings)
                     : vm::Result<std::optional<ReleaseRecord>>(vm::fail("the updater plug-in is not registered"));

  auto data = updates.lock();
  if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
  UpdateState& state = data->state;
  if (!answer) return set_update_phase(state, UpdatePhase::kError, UpdateErrorCode::kCheckFailed, events);
  if (!*answer) return set_update_phase(state, UpdatePhase::kUpToDate, std::nullopt, events);
  ReleaseRecord& release = **answer;
  auto download_url = acceptable_download_url(release);
  if (!download_url) return set_update_phase(state, UpdatePhase::kError, UpdateErrorCode::kCheckFailed, events);
  // The release keeps the address the download asks for.
  release.download_url = std::move(*download_url);
  release.download_time_limit = kDownloadTimeLimit;
  state.phase = UpdatePhase::kAvailable;
  state.version = release.version;
  state.notes = release.notes ? std::optional(first_characters(*release.notes, kMaxNotesCharacters)) : std::nullopt;
  state.skipped = !manual && data->skipped_version && *data->skipped_version == release.version;
  data->pending_update = std::move(release);
  return publish_update_state(state, events);
}

}  // namespace vm::updater
