#pragma once
// What a failed write to a drive is told as: a drive that has run out of
// room is called full, whatever the system said. A full FAT drive on a FUSE
// driver answers "Operation not permitted", which reads as a permissions
// problem; the system's own text stays as the detail.

#include <cstdint>

#include "base/result.h"
#include "platform/file_system.h"

namespace vm::paths {

// Free space below this counts as none left, whatever the failed write
// still needed: a cluster of a large FAT or exFAT drive, a file system's
// own reserve, with room to spare.
inline constexpr std::uint64_t kNearlyFullBytes = 1 << 20;

// True when the write that failed with `cause` ran out of room on the
// volume that holds `on_volume` (a held folder or an open file there): the
// system said so (ENOSPC, EDQUOT), or the cause names no reason of its own
// (such as an existing name, a name too long, a read-only drive) and the
// volume's free space, read now, is below `still_needed` (what the failed
// write still had to write) or below kNearlyFullBytes. A volume that reports no free space
// figure, or whose figure cannot be read, is not called full.
bool ran_out_of_room(platform::FileSystem& fs, const platform::Handle& on_volume, const Error& cause,
                     std::uint64_t still_needed = 0);

// `cause` as a failed write reports it: "磁盘已满：{cause}" when the write
// ran out of room (ran_out_of_room), else `cause` unchanged. The errno
// travels along.
Error write_failure(platform::FileSystem& fs, const platform::Handle& on_volume, const Error& cause,
                    std::uint64_t still_needed = 0);

}  // namespace vm::paths
