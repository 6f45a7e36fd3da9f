/*
 * Starts the logging, store and updater facilities from the App. Logging opens its output at
 * start; the store facility only keeps the App and opens its stores on first use; the updater
 * facility builds its Updater from the running installation. read_updater_settings checks the
 * configuration's updater object and yields the settings an UpdaterFacility is constructed with.
 */
#include "tavlin_shell/platform/facilities.hpp"

#include "tavlin_shell/app.hpp"

namespace tavlin_shell::platform {

tavlin_base::Result<void> LoggingFacility::start(App& app) {
  tavlin_base::Result<std::filesystem::path> dir = app.log_dir();
  if (!dir) return tavlin_base::fail(dir.error());
  // If the log directory cannot be resolved or logging cannot start, start fails with that error.
  auto started = log::Logging::start(*dir, app.info().name);
  if (!started) return tavlin_base::fail(started.error());
  logging_ = std::move(started).value();
  return {};
}

StoreFacility::StoreFacility(ClosedDirs closed_dirs) : closed_dirs_(std::move(closed_dirs)) {}

tavlin_base::Result<void> StoreFacility::start(App& app) {
  app_ = &app;
  return {};
}

tavlin_base::Result<store::Stores*> StoreFacility::stores() {
  std::lock_guard lock(mutex_);
  // Runs under the mutex, so concurrent first calls build only one Stores. If the data directory
  // fails, stores_ stays empty and the next call tries again.
  if (!stores_) {
    tavlin_base::Result<std::filesystem::path> dir = app_->data_dir();
    if (!dir) return tavlin_base::fail(dir.error());
    // Without a closed_dirs function, no directory is closed.
    stores_.emplace(*dir, closed_dirs_ ? closed_dirs_(*app_) : std::vector<std::filesystem::path>{});
  }
  return &*stores_;
}

tavlin_base::Result<updater::Settings> read_updater_settings(const Json& plugins) {
  const std::string prefix = "invalid configuration of the self-update facility: ";
  // plugins must be an object that holds an updater object. For example, {"updater": {"endpoints":
  // ["u"], "pubkey": "k"}} passes, while a missing or empty endpoints list, a non-string endpoint,
  // or a missing, non-string or empty pubkey each fails with the shared prefix.
  auto updater = plugins.is_object() ? plugins.find("updater") : plugins.end();
  if (!plugins.is_object() || updater == plugins.end() || !updater->is_object()) {
    return tavlin_base::fail(prefix + "`plugins.updater` is not an object");
  }
  updater::Settings settings;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty()) {
    return tavlin_base::fail(prefix + "`endpoints` must be a non-empty list of URLs");
  }
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return tavlin_base::fail(prefix + "every endpoint must be a URL text");
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return tavlin_base::fail(prefix + "`pubkey` must be a public key text");
  }
  settings.pubkey = pubkey->get<std::string>();
  return settings;
}

UpdaterFacility::UpdaterFacility(updater::Settings settings, std::string current_version)
    : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

tavlin_base::Result<void> UpdaterFacility::start(App& app) {
  tavlin_base::Result<updater::InstallLocation> location = updater::running_installation();
  if (!location) return tavlin_base::fail(location.error());
  // The Updater gets the runtime's context, the installation found for the running process and the
  // application's name.
  updater_ = std::make_unique<updater::Updater>(app.runtime().context(), std::move(location).value(), app.info().name);
  return {};
}

}  // namespace tavlin_shell::platform
