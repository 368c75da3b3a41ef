#pragma once
// What the desktop tells the program about where it runs: the folder for
// the program's own data and whether it was installed as a store package.
// Both are read on the calling thread each time; nothing is cached.

#include <optional>
#include <string>

namespace platform {

// The user's folder for application data: $XDG_DATA_HOME when it is an
// absolute path, else "<home>/.local/share" with the home folder from $HOME
// (when absolute) or the user database. nullopt when neither is known.
// The folder need not exist.
std::optional<std::string> local_app_data_folder();

// True when the running program carries a store package identity (on
// Windows: a package full name). Desktop Linux has no such identity.
bool has_package_identity();

}  // namespace platform
