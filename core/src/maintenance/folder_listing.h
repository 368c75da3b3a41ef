#pragma once
// One pass over a held folder's entry names for maintenance code, with the
// failures in maintenance form.

#include <string>
#include <type_traits>

#include "base/result.h"
#include "maintenance/errors.h"
#include "platform/file_system.h"

namespace vm::maintenance {

// Calls `visit` with every entry name of the held folder ("." and ".."
// excluded), in listing order. `visit` returns nothing, or a
// vm::Result<void> whose error ends the pass and is returned. A listing that
// cannot start or read: "maintenance:io: {system text}".
template <class Visit>
vm::Result<void> for_each_name(platform::FileSystem& fs, const platform::Handle& folder,
                               Visit&& visit) {
  auto listing = fs.list_directory(folder);
  if (!listing) return vm::fail(maintenance_io_error(listing.error()));
  for (;;) {
    auto next = (*listing)->next();
    if (!next) return vm::fail(maintenance_io_error(next.error()));
    if (!*next) return {};
    if constexpr (std::is_void_v<decltype(visit((*next)->name))>) {
      visit((*next)->name);
    } else {
      VM_TRY_VOID(visit((*next)->name));
    }
  }
}

}  // namespace vm::maintenance
