// The scope-file reader, read_scope, over a scope file holding the input in
// a scratch folder, and check_scope of that folder as the root.
//
// The folder is the mount point of a scratch exFAT volume (ScratchVolumes),
// so its stored identity is the same on every machine and seeds can name it.
//
// Properties: read_scope gives an Owner exactly when the strict reader takes
// the bytes, the file is within 32,768 bytes, the format is 1 and the
// original selection within 16,384 bytes, and refuses with invalidRecord
// otherwise; check_scope of the root passes when the scope file names the
// root's identity, refuses with selectOriginalFolder when it names another,
// and with read_scope's refusal when there is one; an accepted Owner written
// back as a scope file (owner_to_json) is read as the same Owner.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "maintenance/journal/records.h"
#include "maintenance/scope/scope.h"
#include "maintenance/stored_identity.h"
#include "paths/path_rules.h"
#include "platform/testing/temp_dir.h"

namespace {

using vm::fuzz::require;
using namespace vm::maintenance;

vm::Result<std::optional<Owner>> read_scope_in(const std::string& folder) {
  auto chain = vm::paths::pin_directory_chain(platform::real_file_system(), folder);
  require(chain.has_value(), "the scratch folder can be pinned");
  return read_scope(platform::real_file_system(), *chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vm::fuzz::text_of(data, size);
  platform::test_support::TempDir dir;
  dir.make_dir("copy");
  dir.write_file(kScopeFileName, bytes);
  vm::fuzz::require_fixture_ok();

  auto owner = read_scope_in(dir.path());
  auto strict = owner_from_json(bytes);
  const bool acceptable = strict && size <= kMaxScopeFileBytes && strict->format == 1 &&
                          strict->original_selection.size() <= kMaxOriginalSelectionBytes;
  vm::fuzz::ScratchVolumes volumes(dir.path());
  IdentityReader ids(platform::real_file_system(), volumes);
  auto checked = check_scope(ids, dir.path(), {});
  if (!owner) {
    vm::fuzz::require_refusal_among(owner.error(), {"maintenance:invalidRecord"});
    require(!acceptable, "read_scope takes every acceptable scope file");
    require(!checked && checked.error().message == owner.error().message,
            "check_scope refuses a scope file that read_scope refuses");
    return 0;
  }
  require(owner->has_value(), "a scope file that exists is read or refused");
  const Owner& read = **owner;
  require(acceptable && *strict == read, "read_scope takes only acceptable scope files, as the strict reader reads them");
  if (read.root_identity == vm::fuzz::scratch_root_identity()) {
    require(checked.has_value(), "check_scope passes a scope file that names the root",
            checked ? "" : checked.error().message);
  } else {
    require(!checked && checked.error().message == "maintenance:selectOriginalFolder",
            "check_scope refuses a scope file that names another root");
  }

  const std::string written = owner_to_json(read);
  dir.write_file("copy/" + std::string(kScopeFileName), written);
  vm::fuzz::require_fixture_ok();
  auto again = read_scope_in(dir.path("copy"));
  require(again && *again && **again == read, "the written scope file reads as the same Owner");
  return 0;
}
