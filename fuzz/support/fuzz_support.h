#pragma once
// What the fuzz targets share: the check that turns a broken property into a
// crash the fuzzer keeps, the sections of an input that lays out a folder,
// and a volume source under which a scratch folder's stored identities are
// the same in every run, so that seeds can name them.
//
// Every target is one LLVMFuzzerTestOneInput. libFuzzer drives it in the
// fuzz preset; replay_main.cc drives it over its seeds and regression
// inputs in the ordinary test build.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/journal/records.h"
#include "platform/volumes.h"

namespace vm::fuzz {

// The input as bytes of text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints `property` and `detail` and aborts when `holds` is false, so that
// the fuzzer keeps the input as a crash and a replay fails.
void require(bool holds, std::string_view property, std::string_view detail = {});

// Aborts unless the result is an error whose text is one of `allowed`, or
// begins with one of `prefixes`; a reader must refuse with its own codes.
void require_refusal_among(const vm::Error& error, const std::vector<std::string_view>& allowed,
                           const std::vector<std::string_view>& prefixes = {});

// The fixed start of a message frame, up to its first "{}"
// ("请选择文件夹：{}" gives "请选择文件夹：").
inline std::string_view lead_of(std::string_view frame) { return frame.substr(0, frame.find("{}")); }

// The fixture helpers (platform::test_support::TempDir) record a GoogleTest
// failure when the system refuses a step; a target checks this after it has
// laid out its files, so that a broken fixture is never taken for a verdict
// of the code under test.
void require_fixture_ok();

// The JSON oracle of the strict readers: nlohmann's DOM parser, which the
// readers do not use. True when `text` is one JSON value (white space
// around it allowed, a byte-order mark not).
bool is_json(std::string_view text);

// The deepest nesting of brackets and braces outside strings in JSON
// `text`, found without building anything of it.
std::size_t nesting_depth(std::string_view text);

// True when the values of the JSON text `given` are those of `written`, the
// text a writer made of what a reader took from `given`: objects compare
// without regard to key order, and an array that stands where `written`
// has an object of as many members is read as that object's members in
// their written order (the array form of a record). Both must be JSON.
bool same_json_values(std::string_view given, std::string_view written);

// One file of an input that lays out a folder.
struct Section {
  std::string name;
  std::string bytes;
};

// Splits an input of the form
//   === NAME\nBYTES\n=== NAME\nBYTES ...
// into its sections. A section's header is "=== " at the start of the input
// or after a line feed, up to the next line feed; its bytes run up to the
// line feed before the next header (that line feed belongs to the
// separator) or to the end. Bytes before the first header are ignored.
std::vector<Section> split_sections(std::string_view input);

// The volume number of the scratch volume, and the stored identity of its
// mount point: on a FAT-family volume the index of the mount point is the
// digest of the empty relative path, the same in every run.
inline constexpr std::uint32_t kScratchSerial = 0x5EED0001;
maintenance::Identity scratch_root_identity();

// Describes the folder `mount` (a canonical folder path) as the mount point
// of an exFAT volume with kScratchSerial; every other path gets the real
// answers. Within `mount` stored identities are then made of the serial and
// the digest of the relative path, whatever the machine.
class ScratchVolumes final : public platform::VolumeSource {
 public:
  explicit ScratchVolumes(std::string mount) : mount_(std::move(mount)) {}

  std::vector<platform::VolumeEntry> list_volumes() override;
  vm::Result<std::string> volume_root(std::string_view path) override;
  std::optional<std::string> volume_guid_name(std::string_view root) override;
  std::optional<platform::VolumeInformation> volume_information(std::string_view root) override;
  vm::Result<platform::DiskSpace> disk_space(std::string_view root) override;
  bool is_removable(std::string_view root) override;

 private:
  bool inside(std::string_view path) const;
  std::string mount_;
};

}  // namespace vm::fuzz
