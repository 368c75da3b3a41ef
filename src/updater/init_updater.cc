#include "init_updater.h"

#include "platform/app_environment.h"
#include "preferences.h"

namespace vm::updater {

UpdaterEnvironment::UpdaterEnvironment()
    : fs(&platform::real_file_system()),
      has_package_identity(&platform::has_package_identity),
      local_app_data_folder(&platform::local_app_data_folder) {}

std::shared_ptr<Updates> init_updater(const config::AppConfig& config, UpdaterEnvironment environment) {
  UpdatesData data;
  data.state.current_version = config.version;
  UpdaterContext context;
  context.fs = environment.fs;
  context.current_version = config.package.version;
  context.check_settings = std::move(environment.check_settings);
  context.install = std::move(environment.install);

  // A store copy is updated by the store: its settings are not examined and
  // no preferences are kept. The identity is not asked of a store build.
  if (config.identifier == kStoreIdentifier || environment.has_package_identity()) {
    data.state.channel = UpdateChannel::kMicrosoftStore;
    data.state.phase = UpdatePhase::kStoreManaged;
    return std::make_shared<Updates>(std::move(data), std::move(context));
  }

  data.state.channel = UpdateChannel::kDirect;
  ConfigDecision decision = evaluate_updater_config(config.plugins);
  switch (decision.outcome) {
    case ConfigOutcome::kNotConfigured:
      data.state.phase = UpdatePhase::kNotConfigured;
      break;
    case ConfigOutcome::kInvalid:
      data.state.phase = UpdatePhase::kError;
      data.state.error_code = UpdateErrorCode::kConfigInvalid;
      break;
    case ConfigOutcome::kValid:
      // Registering the plug-in: it keeps what its reader took.
      data.state.phase = UpdatePhase::kIdle;
      data.update_key = std::move(decision.update_key);
      context.plugin = std::move(decision.plugin);
      break;
  }

  // The skipped version is read whatever the configuration said.
  data.preferences_path = preferences_path(environment.local_app_data_folder(), config.identifier);
  if (data.preferences_path) data.skipped_version = load_skipped_version(*context.fs, *data.preferences_path);
  return std::make_shared<Updates>(std::move(data), std::move(context));
}

}  // namespace vm::updater
