#pragma once
// The updater's start: decides the update channel, checks the updater
// settings, reads the skipped version and builds the first `Updates`. Runs
// once on the main thread in the setup hook, before the page can send any
// command. It never fails the start-up: every problem becomes a start phase
// ("notConfigured", or "error" with "configInvalid") and such an updater
// stays inactive until the program ends. No event is sent; the revision is
// 0 and the page fetches the first record with get_update_state.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "platform/file_system.h"
#include "release_check.h"
#include "update_state.h"

namespace vm::updater {

// The identifier of the store build. A copy with it is updated by the store.
inline constexpr std::string_view kStoreIdentifier = "com.raduvozuvuvo.desktop.store";

// What the start asks of its surroundings. The defaults are the program's;
// tests replace them.
struct UpdaterEnvironment {
  platform::FileSystem* fs = nullptr;
  // True when the program runs with a store package identity.
  std::function<bool()> has_package_identity;
  // The user's folder for application data, nullopt when unknown.
  std::function<std::optional<std::string>()> local_app_data_folder;
  ReleaseCheckSettings check_settings;
  InstallSystem install;

  // The program's: the platform's answers and the default check settings.
  UpdaterEnvironment();
};

// Builds the updater's shared state from the configuration's identifier,
// version and plug-in settings.
std::shared_ptr<Updates> init_updater(const config::AppConfig& config, UpdaterEnvironment environment = {});

}  // namespace vm::updater
