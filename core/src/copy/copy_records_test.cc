/*
 * Checks how copy requests are read from JSON and how results and progress events are written back
 * as JSON. A shared request text serves several accepting tests: one helper splices a drive into
 * it, another checks the five required fields that come out. Refusals sit in a table that puts
 * each text through both the reader of a parsed value and the reader of raw text and compares
 * whole messages. Repeated keys and malformed text are tried on the raw reader alone, since
 * parsing first would already have merged or rejected them. The output tests compare compact JSON
 * character by character, so key order and escaping are fixed too.
 */
#include "copy/copy_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vm::copy {
namespace {

// Must stay one JSON object whose last character is the closing brace, because with_target_volume
// inserts its extra key just before that character. Its values are repeated in
// expect_full_request, so the two change together.
constexpr const char* kFullRequest =
    R"({"sourceRoot":"/music","targetPath":"/media/stick","folderName":"Car",)"
    R"("trackPaths":["/music/a.mp3","/music/b.flac"],"numberedNames":true})";

// Callers assert that the read succeeded before they pass the request in. The checks here are
// non-fatal, so one run reports every field that differs.
void expect_full_request(const PrepareRequest& request) {
  EXPECT_EQ(request.source_root, "/music");
  EXPECT_EQ(request.target_path, "/media/stick");
  EXPECT_EQ(request.folder_name, "Car");
  // ElementsAre checks count and order as well as content; the order matters because the number
  // prefixes follow it.
  EXPECT_THAT(request.track_paths, testing::ElementsAre("/music/a.mp3", "/music/b.flac"));
  EXPECT_TRUE(request.numbered_names);
}

TEST(ReadPrepareRequest, ReadsTheObjectFormFromParsedAndRawJson) {
  Result<PrepareRequest> parsed = read_prepare_request(Json::parse(kFullRequest));
  ASSERT_TRUE(parsed) << parsed.error().message;
  expect_full_request(*parsed);

  // The same text without a prior parse must give the same request, so the two entry points can't
  // drift apart on the object form.
  Result<PrepareRequest> raw = read_prepare_request_text(kFullRequest);
  ASSERT_TRUE(raw) << raw.error().message;
  expect_full_request(*raw);
}

// Reading checks only presence and type. Empty strings and an empty track list therefore succeed
// here, and whoever uses the request has to deal with them.
TEST(ReadPrepareRequest, EmptyTextsAndNoTracksAreLeftToTheEngine) {
  const char* text =
      R"({"sourceRoot":"","targetPath":"","folderName":"","trackPaths":[],"numberedNames":false})";
  // The list holds both results for the length of the loop, so the same checks run first on the
  // parsed reader's result and then on the raw reader's.
  for (const Result<PrepareRequest>& request :
       {read_prepare_request(Json::parse(text)), read_prepare_request_text(text)}) {
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->folder_name, "");
    EXPECT_TRUE(request->track_paths.empty());
    EXPECT_FALSE(request->numbered_names);
  }
}

TEST(ReadPrepareRequest, ExtraKeysOfAnyTypeAreIgnoredWherever) {
  // The extras are chosen to fail if they were taken for real keys: the nested sourceRoot is 1 and
  // the differently cased SourceRoot is 5, and either would be a type error where a string is
  // required. The values the checks expect come from the exact top-level keys alone.
  const char* text =
      R"({"extra":{"sourceRoot":1,"x":[null,{"y":2}]},"sourceRoot":"/music",)"
      R"("SourceRoot":5,"targetPath":"/media/stick","folderName":"Car","n":null,)"
      R"("trackPaths":["/music/a.mp3","/music/b.flac"],"numberedNames":true,"z":1.5})";
  for (const Result<PrepareRequest>& request :
       {read_prepare_request(Json::parse(text)), read_prepare_request_text(text)}) {
    ASSERT_TRUE(request) << request.error().message;
    expect_full_request(*request);
  }
}

// The position decides the field here: source root, target path, folder name, track paths,
// numbered names. Arrays of the wrong length or with a wrong element are in the refusal table.
TEST(ReadPrepareRequest, ReadsTheFiveElementArrayForm) {
  const char* text = R"(["/music","/media/stick","Car",["/music/a.mp3","/music/b.flac"],true])";
  Result<PrepareRequest> request = read_prepare_request_text(text);
  ASSERT_TRUE(request) << request.error().message;
  expect_full_request(*request);
}

// The request with `target_volume` as its targetVolume (its JSON text).
std::string with_target_volume(std::string_view target_volume) {
  std::string text = kFullRequest;
  // Inserting at size() - 1 lands before the closing brace, so a text ending in
  // "numberedNames":true} becomes one ending in "numberedNames":true,"targetVolume":null} when the
  // argument is null. The argument goes in unquoted and unchecked, so it must be JSON text, and a
  // caller can use it to add further keys.
  text.insert(text.size() - 1, std::string(",\"targetVolume\":") + std::string(target_volume));
  return text;
}

// Both spellings must end as an empty optional, and the required fields must read the same with or
// without the key.
TEST(ReadPrepareRequest, TargetVolumeAbsentOrNullIsAFolderDestination) {
  for (const std::string& text : {std::string(kFullRequest), with_target_volume("null")}) {
    for (const Result<PrepareRequest>& request :
         {read_prepare_request(Json::parse(text)), read_prepare_request_text(text)}) {
      ASSERT_TRUE(request) << request.error().message;
      expect_full_request(*request);
      EXPECT_FALSE(request->target_volume) << text;
    }
  }
}

// The keys come in another order than the record lists them, mixed with mountPoint, availableBytes
// and removable, which the drive record does not take.
TEST(ReadPrepareRequest, ReadsTheChosenDriveAsThePageHasItUnknownKeysSkipped) {
  const std::string text = with_target_volume(
      R"({"name":"STICK","mountPoint":"/media/stick","fileSystem":"FAT32","totalBytes":15931539456,)"
      R"("availableBytes":1,"removable":true,"volumeId":null,"volumeSerial":"6FE1-BF97"})");
  for (const Result<PrepareRequest>& request :
       {read_prepare_request(Json::parse(text)), read_prepare_request_text(text)}) {
    ASSERT_TRUE(request) << request.error().message;
    // Stops the test before the optional is dereferenced below, which would be undefined if it
    // were empty.
    ASSERT_TRUE(request->target_volume);
    const drives::ChosenVolume& volume = *request->target_volume;
    EXPECT_EQ(volume.volume_id, std::nullopt);
    // Comparing an optional with a string also proves that it is set, because an empty optional
    // equals no string.
    EXPECT_EQ(volume.volume_serial, "6FE1-BF97");
    EXPECT_EQ(volume.name, "STICK");
    EXPECT_EQ(volume.file_system, "FAT32");
    // The size is above 4,294,967,295, so a reader that narrowed it to 32 bits would fail here.
    EXPECT_EQ(volume.total_bytes, 15'931'539'456u);
  }
}

// One row of the refusal table: a text that must be refused and the exact message both readers
// must give for it.
struct RefusalCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* label;
  // Must be well-formed JSON without repeated known keys, since the test parses it before calling
  // the first reader.
  const char* json;
  const char* message;
};

class ReadPrepareRequestRefusal : public testing::TestWithParam<RefusalCase> {};

// Both readers give the same text for every refusal a parsed object can show.
TEST_P(ReadPrepareRequestRefusal, GivesTheReaderText) {
  const RefusalCase& c = GetParam();
  Result<PrepareRequest> parsed = read_prepare_request(Json::parse(c.json));
  // Fatal on purpose of order: the next line reads an error, which exists only when the request
  // was refused.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, c.message);
  Result<PrepareRequest> raw = read_prepare_request_text(c.json);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message, c.message);
}

// The rows also fix which error wins. With several keys missing, the first in declaration order is
// named, so a text lacking targetPath and trackPaths reports targetPath. A wrong type is reported
// ahead of a missing key: {"folderName":false} gives the boolean error although sourceRoot is
// absent. Arrays that are too short and too long have different texts: four elements give "invalid
// length 4, expected struct PrepareRequest with 5 elements", six give "invalid length 6, expected
// fewer elements in array". Inside targetVolume the same rules apply, with u64 named for a size
// that is negative or fractional.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPrepareRequestRefusal,
    testing::Values(
        RefusalCase{"missing_sourceRoot",
                    R"({"targetPath":"t","folderName":"f","trackPaths":[],"numberedNames":true})",
                    "missing field `sourceRoot`"},
        RefusalCase{"missing_targetPath",
                    R"({"sourceRoot":"s","folderName":"f","trackPaths":[],"numberedNames":true})",
                    "missing field `targetPath`"},
        RefusalCase{"missing_folderName",
                    R"({"sourceRoot":"s","targetPath":"t","trackPaths":[],"numberedNames":true})",
                    "missing field `folderName`"},
        RefusalCase{"missing_trackPaths",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","numberedNames":true})",
                    "missing field `trackPaths`"},
        RefusalCase{"missing_numberedNames",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[]})",
                    "missing field `numberedNames`"},
        RefusalCase{"missing_targetPath_and_trackPaths_names_the_first",
                    R"({"numberedNames":true,"folderName":"f","sourceRoot":"s"})",
                    "missing field `targetPath`"},
        RefusalCase{"empty_object", "{}", "missing field `sourceRoot`"},
        RefusalCase{"key_in_other_case_is_not_the_key",
                    R"({"sourceroot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true})",
                    "missing field `sourceRoot`"},
        RefusalCase{"sourceRoot_null",
                    R"({"sourceRoot":null,"targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true})",
                    "invalid type: null, expected a string"},
        RefusalCase{"targetPath_number",
                    R"({"sourceRoot":"s","targetPath":7,"folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true})",
                    "invalid type: integer `7`, expected a string"},
        RefusalCase{"folderName_array",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":[],"trackPaths":[],)"
                    R"("numberedNames":true})",
                    "invalid type: sequence, expected a string"},
        RefusalCase{"trackPaths_string",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":"a.mp3",)"
                    R"("numberedNames":true})",
                    "invalid type: string \"a.mp3\", expected a sequence"},
        RefusalCase{"trackPaths_element_not_a_string",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":["a",-2],)"
                    R"("numberedNames":true})",
                    "invalid type: integer `-2`, expected a string"},
        RefusalCase{"numberedNames_one",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":1})",
                    "invalid type: integer `1`, expected a boolean"},
        RefusalCase{"numberedNames_string_true",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":"true"})",
                    "invalid type: string \"true\", expected a boolean"},
        RefusalCase{"numberedNames_object",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":{}})",
                    "invalid type: map, expected a boolean"},
        RefusalCase{"type_error_comes_before_a_missing_key", R"({"folderName":false})",
                    "invalid type: boolean `false`, expected a string"},
        RefusalCase{"four_element_array", R"(["s","t","f",[]])",
                    "invalid length 4, expected struct PrepareRequest with 5 elements"},
        RefusalCase{"empty_array", "[]",
                    "invalid length 0, expected struct PrepareRequest with 5 elements"},
        RefusalCase{"six_element_array", R"(["s","t","f",[],true,1])",
                    "invalid length 6, expected fewer elements in array"},
        RefusalCase{"array_element_of_wrong_type", R"(["s","t","f",[],"no"])",
                    "invalid type: string \"no\", expected a boolean"},
        RefusalCase{"string", R"("request")",
                    "invalid type: string \"request\", expected struct PrepareRequest"},
        RefusalCase{"number", "2.5", "invalid type: floating point `2.5`, expected struct PrepareRequest"},
        RefusalCase{"boolean", "true", "invalid type: boolean `true`, expected struct PrepareRequest"},
        RefusalCase{"null", "null", "invalid type: null, expected struct PrepareRequest"},
        RefusalCase{"targetVolume_a_mount_point",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":"/media/stick"})",
                    "invalid type: string \"/media/stick\", expected struct TargetVolume"},
        RefusalCase{"targetVolume_without_its_size",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":{"volumeId":null,"volumeSerial":null,)"
                    R"("name":"","fileSystem":"exFAT"}})",
                    "missing field `totalBytes`"},
        RefusalCase{"targetVolume_without_its_id",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":{"volumeSerial":null,"name":"",)"
                    R"("fileSystem":"exFAT","totalBytes":0}})",
                    "missing field `volumeId`"},
        RefusalCase{"targetVolume_serial_a_number",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":{"volumeId":null,"volumeSerial":1790,)"
                    R"("name":"","fileSystem":"exFAT","totalBytes":0}})",
                    "invalid type: integer `1790`, expected a string"},
        RefusalCase{"targetVolume_label_null",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":{"volumeId":null,"volumeSerial":null,)"
                    R"("name":null,"fileSystem":"exFAT","totalBytes":0}})",
                    "invalid type: null, expected a string"},
        RefusalCase{"targetVolume_size_negative",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":{"volumeId":null,"volumeSerial":null,)"
                    R"("name":"","fileSystem":"exFAT","totalBytes":-1}})",
                    "invalid type: integer `-1`, expected u64"},
        RefusalCase{"targetVolume_size_a_fraction",
                    R"({"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
                    R"("numberedNames":true,"targetVolume":{"volumeId":null,"volumeSerial":null,)"
                    R"("name":"","fileSystem":"exFAT","totalBytes":1.5}})",
                    "invalid type: floating point `1.5`, expected u64"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// The object has all five required keys with good types, so the repeat is the only ground for
// refusal. The repeat is an error even though its value is a valid string.
TEST(ReadPrepareRequestText, RefusesAKnownKeyWrittenTwice) {
  Result<PrepareRequest> request = read_prepare_request_text(
      R"({"sourceRoot":"s","targetPath":"t","sourceRoot":"again","folderName":"f",)"
      R"("trackPaths":[],"numberedNames":true})");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, "duplicate field `sourceRoot`");
}

TEST(ReadPrepareRequestText, RefusesATargetVolumeWrittenTwice) {
  // The argument closes the first value and adds a second key, giving
  // "targetVolume":null,"targetVolume":null. Since null reads as no drive, an empty optional can't
  // show that the key was already met; the reader has to remember the key itself.
  Result<PrepareRequest> request = read_prepare_request_text(with_target_volume("null,\"targetVolume\":null"));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, "duplicate field `targetVolume`");
}

TEST(ReadPrepareRequestText, ReportsWhicheverComesFirstOfTypeErrorAndDuplicate) {
  // The first value is checked when it is met, before the repeat is seen.
  Result<PrepareRequest> type_first = read_prepare_request_text(
      R"({"numberedNames":1,"numberedNames":true})");
  ASSERT_FALSE(type_first);
  EXPECT_EQ(type_first.error().message, "invalid type: integer `1`, expected a boolean");

  // The first value is good, so the repeated key is refused before its value 1 is checked as a
  // boolean. Both texts here also lack the other required keys, which shows that missing keys are
  // reported after type errors and repeats.
  Result<PrepareRequest> duplicate_first = read_prepare_request_text(
      R"({"numberedNames":true,"numberedNames":1})");
  ASSERT_FALSE(duplicate_first);
  EXPECT_EQ(duplicate_first.error().message, "duplicate field `numberedNames`");
}

// Only known keys at the top level count as repeats. The nested sourceRoot values are numbers and
// appear twice, yet neither the type check nor the repeat check applies to them, and the outer
// value "s" is kept.
TEST(ReadPrepareRequestText, AcceptsRepeatsOfUnknownAndNestedKeys) {
  Result<PrepareRequest> request = read_prepare_request_text(
      R"({"x":1,"x":2,"sourceRoot":"s","targetPath":"t","folderName":"f","trackPaths":[],)"
      R"("numberedNames":true,"nested":{"sourceRoot":1,"sourceRoot":2}})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->source_root, "s");
}

TEST(ReadPrepareRequestText, RefusesTextThatIsNotJson) {
  // In turn: no text at all, an object cut short, a trailing comma, and a second value after a
  // complete one. The last shows that the whole text must be one value; reading just the first {}
  // would give a missing field instead.
  for (const char* text : {"", "{", R"({"sourceRoot":"s",})", "{} {}"}) {
    Result<PrepareRequest> request = read_prepare_request_text(text);
    ASSERT_FALSE(request) << text;
    // Matches only a part of the message, because the rest comes from the parser and depends on
    // the input.
    EXPECT_THAT(request.error().message, testing::HasSubstr("parse error")) << text;
  }
}

TEST(CopyResultToJson, WritesKeysInOrderCompactWithTheProgramsEscaping) {
  CopyResult result;
  result.output_path = "/media/stick/";
  result.files_copied = 2;
  // The largest 64-bit unsigned value, 2^64 - 1. Passing it through a signed integer or a double
  // on the way to JSON would change the digits.
  result.bytes_copied = 18446744073709551615u;
  result.verified = true;
  result.manifest_path = "/media/stick/USB-Velmarine-manifest-1-2-0.json";
  result.warnings = {"旧前缀 \"x\"\\y", "tab\there"};
  EXPECT_EQ(to_compact_json(copy_result_to_json(result)),
            R"({"outputPath":"/media/stick/","filesCopied":2,"bytesCopied":18446744073709551615,)"
            R"("verified":true,"manifestPath":"/media/stick/USB-Velmarine-manifest-1-2-0.json",)"
            R"("warnings":["旧前缀 \"x\"\\y","tab\there"]})");
  // An empty list is still written as [], so the key never drops out of the result.
  result.warnings.clear();
  EXPECT_THAT(to_compact_json(copy_result_to_json(result)), testing::EndsWith(R"("warnings":[]})"));
}

// Three calls must leave three events, whatever the sink answers.
TEST(EmitPrepareProgress, SendsOneEventPerCallEvenWhenTheHostRefuses) {
  RecordingEventSink sink;
  PrepareProgress progress;
  progress.phase = "copying";
  progress.completed_files = 1;
  progress.total_files = 3;
  progress.copied_bytes = 10;
  progress.total_bytes = 30;
  // Empty text must still appear in the payload as "currentFile":"", which the first comparison
  // below confirms.
  progress.current_file = "";
  emit_prepare_progress(sink, progress);
  // From here the sink refuses events but still records them, so the test can see that a refusal
  // neither throws nor stops later sends.
  sink.set_accept(false);
  progress.phase = "verifying";
  progress.current_file = "000002_JVX_b.flac";
  emit_prepare_progress(sink, progress);
  // Sends an identical payload again; merging equal events would leave two recorded instead of
  // three.
  emit_prepare_progress(sink, progress);

  const auto events = sink.events();
  // Fatal, because the lines below index up to events[2].
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "prepare-progress");
  EXPECT_EQ(events[0].payload,
            R"({"phase":"copying","completedFiles":1,"totalFiles":3,"copiedBytes":10,)"
            R"("totalBytes":30,"currentFile":""})");
  EXPECT_EQ(events[2].payload,
            R"({"phase":"verifying","completedFiles":1,"totalFiles":3,"copiedBytes":10,)"
            R"("totalBytes":30,"currentFile":"000002_JVX_b.flac"})");
}

}  // namespace
}  // namespace vm::copy
