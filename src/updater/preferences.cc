#include "preferences.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <random>
#include <span>
#include <vector>

#include "base/json.h"
#include "paths/native_path.h"
#include "paths/path_rules.h"

namespace vm::updater {
namespace {

constexpr std::string_view kStorageFailed = "storageFailed";
constexpr std::string_view kSkippedVersionKey = "skippedVersion";
constexpr std::string_view kTemporaryPrefix = ".tmp";
// Name collisions of six random characters are rare; a folder that keeps
// refusing is broken in another way.
constexpr int kTemporaryNameAttempts = 64;

std::unexpected<vm::Error> storage_failed() { return vm::fail(std::string(kStorageFailed)); }

// Reads exactly one flat object; see read_update_preferences.
class PreferencesHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool finished() const { return closed_; }
  const Preferences& preferences() const { return preferences_; }

  bool start_object(std::size_t) override {
    if (opened_) return false;  // nested, or a second object
    opened_ = true;
    return true;
  }
  bool end_object() override {
    closed_ = true;
    return true;
  }
  bool key(string_t& key) override {
    if (key != kSkippedVersionKey || seen_key_) return false;
    seen_key_ = true;
    return true;
  }
  bool null() override { return in_value(); }
  bool string(string_t& value) override {
    if (!in_value()) return false;
    preferences_.skipped_version = std::move(value);
    return true;
  }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar is only allowed as the value of the one key.
  bool in_value() const { return opened_ && seen_key_ && !closed_; }

  bool opened_ = false;
  bool closed_ = false;
  bool seen_key_ = false;
  Preferences preferences_;
};

std::string preferences_bytes(std::optional<std::string_view> version) {
  vm::Json json = vm::Json::object();
  json[std::string(kSkippedVersionKey)] = version ? vm::Json(std::string(*version)) : vm::Json(nullptr);
  return vm::to_compact_json(json);
}

// Opens the folder at `path`, making every missing folder on the way, one
// name at a time through held folders, never following a link.
vm::Result<platform::Handle> make_folders(platform::FileSystem& fs, std::string_view path) {
  auto dir = fs.open_root();
  if (!dir) return storage_failed();
  for (std::string_view name : paths::path_components(path)) {
    auto next = fs.open_directory_at(*dir, name);
    if (!next && next.error().os_code == ENOENT) {
      auto made = fs.make_directory_at(*dir, name);
      // Another copy of the program may have made it meanwhile.
      if (!made && made.error().os_code != EEXIST) return storage_failed();
      next = fs.open_directory_at(*dir, name);
    }
    if (!next) return storage_failed();
    dir = std::move(next);
  }
  return std::move(*dir);
}

std::string random_temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kTemporaryPrefix);
  for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(generator)]);
  return name;
}

struct TemporaryFile {
  platform::Handle file;
  std::string name;
};

vm::Result<TemporaryFile> create_temporary_file(platform::FileSystem& fs, const platform::Handle& dir) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string name = random_temporary_name();
    auto file = fs.create_file_at(dir, name);
    if (file) return TemporaryFile{std::move(*file), std::move(name)};
    // A failed flush after the create leaves the empty file: take it away.
    if (file.error().os_code != EEXIST) {
      (void)fs.remove_file_at(dir, name);
      return storage_failed();
    }
  }
  return storage_failed();
}

// Writes, flushes and renames the temporary file over `target`.
vm::Result<void> fill_and_replace(platform::FileSystem& fs, const platform::Handle& dir, const TemporaryFile& temp,
                                  std::string_view target, std::string_view path, std::string_view bytes) {
  if (!fs.write_all(temp.file, std::as_bytes(std::span(bytes.data(), bytes.size())))) return storage_failed();
  // Why: without the flush a crash after the rename could leave the new name
  // on an empty or partly written file.
  if (!fs.sync(temp.file)) return storage_failed();
  VM_TRY_VOID(check_storage_path(fs, path));
  auto written = fs.stat(temp.file);
  if (!written) return storage_failed();
  auto old = fs.stat_at(dir, target);
  if (!old) {
    // The first write takes the free name and replaces nothing.
    if (old.error().os_code != ENOENT || !fs.rename_at(dir, temp.name, dir, target)) return storage_failed();
    return {};
  }
  // Only the file seen here is replaced, and only by the one just written.
  if (old->type != platform::FileType::kRegular) return storage_failed();
  if (!fs.replace_file_at(dir, temp.name, *written, target, *old)) return storage_failed();
  return {};
}

}  // namespace

std::optional<std::string> preferences_path(const std::optional<std::string>& data_folder,
                                            std::string_view identifier) {
  if (!data_folder) return std::nullopt;
  return paths::join_path(paths::join_path(*data_folder, identifier), kPreferencesFileName);
}

vm::Result<void> check_storage_path(platform::FileSystem& fs, std::string_view path) {
  if (!paths::is_absolute_path(path)) return storage_failed();
  const std::vector<std::string_view> names = paths::path_components(path);
  auto dir = fs.open_root();
  if (!dir) return storage_failed();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "..") return storage_failed();
    auto info = fs.stat_at(*dir, names[i]);
    if (!info) {
      // Nothing exists below a missing entry.
      if (info.error().os_code == ENOENT) return {};
      return storage_failed();
    }
    if (info->type == platform::FileType::kSymlink) return storage_failed();
    const bool last = i + 1 == names.size();
    // Below a file nothing can exist either; the write will fail there.
    if (last || info->type != platform::FileType::kDirectory) return {};
    auto next = fs.open_directory_at(*dir, names[i]);
    if (!next) return storage_failed();  // turned into a link meanwhile, or unreadable
    dir = std::move(next);
  }
  return {};
}

std::optional<Preferences> read_update_preferences(std::string_view bytes) {
  // nlohmann passes over a byte-order mark; the format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  PreferencesHandler handler;
  try {
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &handler, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false) ||
        !handler.finished()) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  return handler.preferences();
}

bool check_version_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionTextBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (second >= 0x80 && second <= 0x9F) return false;
    }
  }
  return true;
}

std::optional<std::string> load_skipped_version(platform::FileSystem& fs, std::string_view path) {
  if (!check_storage_path(fs, path)) return std::nullopt;
  auto file = paths::open_regular_file_read(fs, path);
  if (!file) return std::nullopt;
  std::string bytes(kPreferencesReadLimit, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto read = fs.read(*file, std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled)));
    if (!read) return std::nullopt;
    if (*read == 0) break;
    filled += *read;
  }
  if (filled == kPreferencesReadLimit) return std::nullopt;  // too large
  bytes.resize(filled);
  auto preferences = read_update_preferences(bytes);
  if (!preferences || !preferences->skipped_version) return std::nullopt;
  if (!check_version_text(*preferences->skipped_version)) return std::nullopt;
  return std::move(preferences->skipped_version);
}

vm::Result<void> write_update_preferences(platform::FileSystem& fs, const std::optional<std::string>& path,
                                          std::optional<std::string_view> version) {
  if (!path) return storage_failed();
  VM_TRY_VOID(check_storage_path(fs, *path));
  const auto folder = paths::parent_path(*path);
  const auto name = paths::path_file_name(*path);
  if (!folder || !name) return storage_failed();
  auto dir = make_folders(fs, *folder);
  if (!dir) return vm::fail(dir.error());
  VM_TRY_VOID(check_storage_path(fs, *path));
  auto temp = create_temporary_file(fs, *dir);
  if (!temp) return vm::fail(temp.error());
  auto written = fill_and_replace(fs, *dir, *temp, *name, *path, preferences_bytes(version));
  if (!written) {
    // Gone already when only the folder flush after the rename failed.
    (void)fs.remove_file_at(*dir, temp->name);
    return written;
  }
  return {};
}

}  // namespace vm::updater
