/*
 * Decides whether a failed write is reported as a full drive: the error code settles the clear
 * cases, and the volume is asked for its free space only when the code leaves the question open.
 */
#include "paths/write_failure.h"

#include <cerrno>

#include "base/error_text.h"
#include "paths/path_messages.h"

namespace vm::paths {
namespace {

// Failures whose errno is the whole story: a full drive is not what they
// say, however little room is left.
bool names_its_own_reason(int code) {
  switch (code) {
    case EEXIST:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EBADF:
    case EACCES:
    case EROFS:
      return true;
    // EPERM lands here, so a "not permitted" answer still leads to a look at the free space.
    default:
      return false;
  }
}

}  // namespace

bool ran_out_of_room(platform::FileSystem& fs, const platform::Handle& on_volume, const Error& cause,
                     std::uint64_t still_needed) {
  if (cause.os_code == ENOSPC || cause.os_code == EDQUOT) return true;
  if (names_its_own_reason(cause.os_code)) return false;
  auto available = fs.available_bytes(on_volume);
  if (!available || *available == platform::kUnknownAvailableBytes) return false;
  // With still_needed at 0 the first comparison cannot hold, and the fixed floor of 1,048,576
  // bytes decides alone: 500,000 bytes free counts as full.
  return *available < still_needed || *available < kNearlyFullBytes;
}

Error write_failure(platform::FileSystem& fs, const platform::Handle& on_volume, const Error& cause,
                    std::uint64_t still_needed) {
  if (!ran_out_of_room(fs, on_volume, cause, still_needed)) return cause;
  return error_text(kDriveFull, cause);
}

}  // namespace vm::paths
