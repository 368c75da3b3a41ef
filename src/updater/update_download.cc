#include "update_download.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "minisign.h"
#include "preferences.h"

namespace vm::updater {
namespace {

// Records one received block: downloadedBytes grows (saturating), totalBytes
// is what the response announced. A poisoned lock skips the block's
// progress; the download goes on.
void record_progress(Updates& updates, vm::EventSink& events, std::uint64_t block_length,
                     std::optional<std::uint64_t> content_length) {
  auto data = updates.lock();
  if (data.poisoned()) return;
  UpdateState& state = data->state;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state.downloaded_bytes;
  state.downloaded_bytes += std::min(room, block_length);
  state.total_bytes = content_length;
  publish_update_state(state, events);
}

}  // namespace

HttpClientSettings download_client_settings(const ReleaseRecord& release, const ReleaseCheckSettings& settings) {
  HttpClientSettings client =
      updater_client_settings(release.download_time_limit, settings.low_speed_limit, "application/octet-stream",
                              settings.test_ca_file);
  client.max_announced_body_bytes = settings.max_package_bytes;
  return client;
}

vm::Result<UpdateState> download_update(Updates& updates, vm::EventSink& events) {
  ReleaseRecord release;
  std::string update_key;
  {
    auto data = updates.lock();
    if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
    if (!is_active(*data)) return data->state;
    UpdateState& state = data->state;
    if (state.phase != UpdatePhase::kAvailable || !data->pending_update) {
      return vm::fail(std::string(kNotAvailable));
    }
    // The pending release stays; the download works on a copy.
    release = *data->pending_update;
    update_key = *data->update_key;
    state.phase = UpdatePhase::kDownloading;
    state.error_code.reset();
    state.skipped = false;
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
    // Downloading forgets the skipped version, in memory only once the file
    // says so too; a failed write sets no errorCode.
    if (write_update_preferences(*updates.context().fs, data->preferences_path, std::nullopt)) {
      data->skipped_version.reset();
    }
    publish_update_state(state, events);
  }

  // No lock is held while the network is used.
  const ReleaseCheckSettings& settings = updates.context().check_settings;
  std::vector<std::byte> buffer;
  auto head = http_get(release.download_url, download_client_settings(release, settings),
                       [&](const HttpHead& response, std::span<const std::byte> block) {
                         // A package announced larger than the largest one
                         // never gets here (the client refuses it when that
                         // header arrives); one without a length, or one
                         // that runs past its announced length, is refused
                         // as it arrives. buffer.size() never exceeds the
                         // limit.
                         const std::uint64_t limit =
                             std::min(response.content_length.value_or(settings.max_package_bytes),
                                      settings.max_package_bytes);
                         if (block.size() > limit - buffer.size()) return false;
                         record_progress(updates, events, block.size(), response.content_length);
                         buffer.insert(buffer.end(), block.begin(), block.end());
                         return true;
                       });
  std::optional<UpdateErrorCode> failure;
  if (!head || !is_success_status(head->status)) {
    failure = UpdateErrorCode::kDownloadFailed;
  } else if (!verify_update_package(buffer, release.signature, update_key)) {
    failure = UpdateErrorCode::kVerifyFailed;
  }

  auto data = updates.lock();
  if (data.poisoned()) return vm::fail(std::string(kStateUnavailable));
  UpdateState& state = data->state;
  if (failure) {
    // The byte counts keep the values of the last block.
    data->package.reset();
    return set_update_phase(state, UpdatePhase::kAvailable, failure, events);
  }
  state.downloaded_bytes = buffer.size();
  state.total_bytes = buffer.size();
  data->package = std::make_shared<const std::vector<std::byte>>(std::move(buffer));
  return set_update_phase(state, UpdatePhase::kReady, std::nullopt, events);
}

}  // namespace vm::updater
