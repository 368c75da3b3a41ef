#pragma once
// update-preferences.json: the one setting native code keeps between runs,
// the version of the program that the person chose to skip.
//
// Layout (UTF-8, compact JSON, no line break, no final newline), the one
// key always written:
//   {"skippedVersion":"1.2.3"}     (26 bytes)
//   {"skippedVersion":null}        (23 bytes)
// It lives in "<data folder>/<application identifier>/update-preferences.json"
// (the data folder is $XDG_DATA_HOME or ~/.local/share).
//
// A missing, damaged or oversized file means that no version is skipped; it
// is left on disk until the next write replaces it. Nothing is read or
// written through a symbolic link on the path. Every failure of a write is
// the one code "storageFailed"; the system's error is not kept.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace vm::updater {

inline constexpr std::string_view kPreferencesFileName = "update-preferences.json";
// Files of this many bytes or more are ignored; no more is ever read.
inline constexpr std::size_t kPreferencesReadLimit = 1025;
// A skipped version text is at most this many bytes long.
inline constexpr std::size_t kMaxVersionTextBytes = 100;

struct Preferences {
  std::optional<std::string> skipped_version;
};

// "<data_folder>/<identifier>/update-preferences.json", or nullopt when the
// data folder is unknown.
std::optional<std::string> preferences_path(const std::optional<std::string>& data_folder,
                                            std::string_view identifier);

// Refuses the absolute `path` ("storageFailed") when an entry on it (the
// file itself or any folder above it) is a symbolic link, or when the
// attributes of one cannot be read for another reason than its absence.
// Missing entries are fine: the file and its folder need not exist yet.
vm::Result<void> check_storage_path(platform::FileSystem& fs, std::string_view path);

// The file's bytes as `Preferences`: one JSON object, optionally surrounded
// by JSON white space, holding at most the key "skippedVersion" (once), with
// a string or null; a missing key reads as null. nullopt for anything else.
std::optional<Preferences> read_update_preferences(std::string_view bytes);

// True when `text` may be a skipped version: 1 to 100 bytes, no character
// below U+0020 and none from U+007F to U+009F.
bool check_version_text(std::string_view text);

// The skipped version from the file at `path`, as the start reads it: the
// path must pass check_storage_path, the file must be a plain file of fewer
// than 1,025 bytes and its content must pass both readers above. nullopt in
// every other case, silently.
std::optional<std::string> load_skipped_version(platform::FileSystem& fs, std::string_view path);

// Writes the file with `version` as skippedVersion (null when absent): the
// missing folders are made, the bytes go into a new temporary file
// ".tmpXXXXXX" in the same folder, which is flushed and then renamed over
// the target in one step, so a reader sees the old file or the new one and
// a failed write leaves the old file (or none) in place with no temporary
// file beside it. The path is checked before the folders are made, before
// the temporary file is made and before the rename. Fails with
// "storageFailed" when there is no path or any step fails. Callers hold the
// `Updates` lock, so two writes of this process never overlap.
vm::Result<void> write_update_preferences(platform::FileSystem& fs, const std::optional<std::string>& path,
                                          std::optional<std::string_view> version);

}  // namespace vm::updater
