#pragma once
// The command check_for_updates: asks the release endpoints whether a newer
// release is published and records the answer in `Updates`.

#include "base/event_sink.h"
#include "base/result.h"
#include "update_state.h"

namespace vm::updater {

// The time limit of a found release's package download.
inline constexpr std::chrono::seconds kDownloadTimeLimit{1800};

// On an active updater in phase "idle", "upToDate", "available" or "error":
// publishes "checking" (version, notes and errorCode null, no pending
// release, no package), releases the lock while the endpoints are asked,
// then publishes "upToDate", "available" (with version, notes cut to
// kMaxNotesCharacters, skipped, and the release kept as pending with its
// download URL as libcurl writes it out), or "error" with "checkFailed"
// (also for a release whose download URL is not plain HTTPS in libcurl's
// reading, or whose signature is blank). An inactive updater, or one in
// another phase, answers the record unchanged and publishes nothing.
// `manual` only decides skipped: true when it is false and the found
// version equals the skipped version byte for byte. Fails with
// kStateUnavailable when the lock is poisoned at the start or at the end
// (then the answer is dropped and the phase stays "checking").
//
// Blocks for as long as the endpoints take (up to the request time limit
// each): run it on a worker thread, never on the main thread.
vm::Result<UpdateState> check_for_updates(Updates& updates, vm::EventSink& events, bool manual);

// The first `limit` characters (Unicode scalar values) of valid UTF-8
// `text`, never cut inside a character.
std::string first_characters(std::string_view text, std::size_t limit);

}  // namespace vm::updater
