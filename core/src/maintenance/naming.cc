/*
 * Turns a base name and a zero-based index into a numbered name in one of three formats, or into
 * the temporary and undo names built from a token. Numbered names go through one validity check
 * and can fail; the other two are returned unchecked.
 */
#include "maintenance/naming.h"

#include <fmt/format.h>

#include <algorithm>

#include "maintenance/errors.h"
#include "paths/name_rules.h"

namespace vm::maintenance {
namespace {

// The length of "jvx_", six digits and "_xvj_": 4 + 6 + 5.
constexpr std::size_t kLegacyPrefixBytes = 15;

vm::Result<std::string> checked(std::string name) {
  // Any name the rules refuse gets this one code, whatever the reason.
  if (!paths::is_valid_file_name(name)) return vm::fail(maintenance_error(Code::kNameTooLong));
  return name;
}

}  // namespace

vm::Result<std::string> dash_numbered_name(std::string_view base, std::uint64_t index,
                                           std::uint64_t count) {
  // At least four digits, more when the count needs them, so names sort in order: index 0 gives
  // "0001" for 12 files, "00001" for 12345.
  const std::size_t width = std::max<std::size_t>(4, fmt::formatted_size("{}", count));
  return checked(fmt::format("{:0{}} - {}", index + 1, width, base));
}

vm::Result<std::string> legacy_prefixed_name(std::string_view base, std::uint64_t index) {
  std::string_view rest = base;
  // Repeats so that stacked prefixes all go before the new one is added.
  while (paths::matches_legacy_prefix(rest)) {
    rest.remove_prefix(kLegacyPrefixBytes);
  }
  return checked(fmt::format("jvx_{:06}_xvj_{}", index + 1, rest));
}

vm::Result<std::string> prefixed_name(std::string_view base, std::uint64_t index) {
  return checked(fmt::format("{:06}_JVX_{}", index + 1, paths::strip_number_prefixes(base)));
}

vm::Result<std::string> numbered_name(std::uint32_t format, std::string_view base,
                                      std::uint64_t index, std::uint64_t count) {
  switch (format) {
    case 1: return dash_numbered_name(base, index, count);
    case 2: return legacy_prefixed_name(base, index);
    case 3: return prefixed_name(base, index);
    default: return vm::fail(maintenance_error(Code::kInvalidRecord));
  }
}

std::string temporary_name(std::string_view token, std::uint64_t index) {
  // The index is not raised by one here: index 0 gives "00000".
  return fmt::format(".usb-velmarine-{}-{:05}.tmp", token, index);
}

std::string undo_name(std::string_view token, std::uint64_t index) {
  return fmt::format(".usb-velmarine-{}-{:05}.undo", token, index);
}

}  // namespace vm::maintenance
