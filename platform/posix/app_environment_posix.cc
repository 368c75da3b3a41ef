/*
 * Finds the per-user data folder from the environment, then the account database, accepting only
 * absolute paths.
 */
#include "platform/app_environment.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

std::optional<std::string> absolute(const char* text) {
  if (text == nullptr || text[0] != '/') return std::nullopt;
  return std::string(text);
}

std::optional<std::string> home_folder() {
  if (auto home = absolute(::getenv("HOME"))) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // `pw_dir` points into `buffer`; the returned string is a copy that outlives it.
  return absolute(found->pw_dir);
}

}  // namespace

std::optional<std::string> local_app_data_folder() {
  // The XDG base-directory rules: a relative value is to be ignored.
  if (auto data_home = absolute(::getenv("XDG_DATA_HOME"))) return data_home;
  auto home = home_folder();
  if (!home) return std::nullopt;
  if (home->size() > 1 && home->back() == '/') home->pop_back();
  // "/home/a/" gives "/home/a/.local/share", and "/" gives "/.local/share".
  return *home + (*home == "/" ? "" : "/") + ".local/share";
}

bool has_package_identity() { return false; }

}  // namespace platform
