#include "tavlin_shell/platform/facilities.hpp"

#include "tavlin_shell/app.hpp"

namespace tavlin_shell::platform {

Result<void> LoggingFacility::start(App& app) {
  Result<std::filesystem::path> dir = app.log_dir();
  if (!dir) return fail(dir.error());
  auto started = log::Logging::start(*dir, app.info().name);
  if (!started) return fail(started.error());
  logging_ = std::move(started).value();
  return {};
}

StoreFacility::StoreFacility(ClosedDirs closed_dirs) : closed_dirs_(std::move(closed_dirs)) {}

Result<void> StoreFacility::start(App& app) {
  app_ = &app;
  return {};
}

Result<store::Stores*> StoreFacility::stores() {
  std::lock_guard lock(mutex_);
  if (!stores_) {
    Result<std::filesystem::path> dir = app_->data_dir();
    if (!dir) return fail(dir.error());
    stores_.emplace(*dir, closed_dirs_ ? closed_dirs_(*app_) : std::vector<std::filesystem::path>{});
  }
  return &*stores_;
}

Result<updater::Settings> read_updater_settings(const Json& plugins) {
  const std::string prefix = "invalid configuration of the self-update facility: ";
  auto updater = plugins.is_object() ? plugins.find("updater") : plugins.end();
  if (!plugins.is_object() || updater == plugins.end() || !updater->is_object()) {
    return fail(prefix + "`plugins.updater` is not an object");
  }
  updater::Settings settings;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty()) {
    return fail(prefix + "`endpoints` must be a non-empty list of URLs");
  }
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail(prefix + "every endpoint must be a URL text");
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return fail(prefix + "`pubkey` must be a public key text");
  }
  settings.pubkey = pubkey->get<std::string>();
  return settings;
}

UpdaterFacility::UpdaterFacility(updater::Settings settings, std::string current_version)
    : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

Result<void> UpdaterFacility::start(App& app) {
  Result<updater::InstallLocation> location = updater::running_installation();
  if (!location) return fail(location.error());
  updater_ = std::make_unique<updater::Updater>(app.runtime().context(), std::move(location).value(), app.info().name);
  return {};
}

}  // namespace tavlin_shell::platform
