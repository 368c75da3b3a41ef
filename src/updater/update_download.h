#pragma once
// The command download_update: fetches the installer package of the release
// found by the last check, publishes its progress after every block, and
// keeps the package once its signature has been verified.

#include "base/event_sink.h"
#include "base/result.h"
#include "http_client.h"
#include "update_state.h"

namespace vm::updater {

// The HTTP client of a package download: the release's time limit for the
// whole request, the low-speed limit of `settings`, Accept
// "application/octet-stream", the updater's user agent, no body announced
// above the largest package, then configure_update_client (15 s to
// connect, HTTPS only).
HttpClientSettings download_client_settings(const ReleaseRecord& release, const ReleaseCheckSettings& settings);

// On an active updater in phase "available" with a pending release:
// publishes "downloading" (skipped false, downloadedBytes 0, totalBytes
// null, errorCode null) after rewriting the preferences file with no
// skipped version (the skipped version is forgotten only when that write
// succeeds; a failed write is ignored). Then GETs the package without
// holding the lock and publishes, for every block received, downloadedBytes
// raised by the block and totalBytes from the response's Content-Length
// (null when absent); a poisoned lock only skips that block's progress.
// A Content-Length above the largest package (1 GiB) fails the download as
// soon as that header arrives, before any of its body is read or published;
// otherwise the package is refused while it arrives once it exceeds the
// largest package, or the announced Content-Length when that is smaller.
// A transfer below the low-speed limit (1 KiB a second for a minute) fails
// the download, whether the server drips its body or never answers.
// When the body has ended, the package is checked with
// verify_update_package against the release's signature and `update_key`,
// and the outcome published: "ready" with the package held and both byte
// counts its length; or "available" with "verifyFailed" or
// "downloadFailed" (no connection, an error status, a broken body, too
// slow, too large), without a package and with the counts of the last
// block. The pending release stays, so a failed download can start again
// at once.
//
// An inactive updater answers its record unchanged and publishes nothing.
// Fails with kStateUnavailable when the lock is poisoned at the start, or
// at the end (the package is dropped and the phase stays "downloading"),
// and with kNotAvailable in any phase but "available" or without a pending
// release (nothing changes).
//
// Blocks for as long as the download takes: run it on a worker thread.
vm::Result<UpdateState> download_update(Updates& updates, vm::EventSink& events);

}  // namespace vm::updater
