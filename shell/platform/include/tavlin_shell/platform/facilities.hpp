#pragma once
// The shell's facilities built on the logging, store and self-update modules: each resolves its
// directories or installation from the App when the shell starts it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_shell/logging.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/store.hpp"
#include "tavlin_shell/updater.hpp"

namespace tavlin_shell::platform {

// Standard output and <package name>.log in the log directory; installs itself as the process's
// logger and sets the maximum level to trace. Fails to start when the log directory cannot be
// resolved or created.
class LoggingFacility : public Facility {
 public:
  tavlin_base::Result<void> start(App& app) override;

 private:
  std::unique_ptr<log::Logging> logging_;
};

// The key-value stores of the data directory, shared by the page's commands and native callers.
// Any thread.
class StoreFacility : public Facility {
 public:
  // The directories no store may open, asked once with the data directory.
  using ClosedDirs = std::function<std::vector<std::filesystem::path>(App&)>;
  explicit StoreFacility(ClosedDirs closed_dirs = {});
  tavlin_base::Result<void> start(App& app) override;
  // The stores; the data directory is resolved at the first use that finds one.
  tavlin_base::Result<store::Stores*> stores();

 private:
  ClosedDirs closed_dirs_;
  App* app_ = nullptr;
  std::mutex mutex_;
  std::optional<store::Stores> stores_;  // guarded by mutex_ until set
};

// Reads the configuration's `plugins.updater` object: `endpoints` (URL texts) and `pubkey`.
tavlin_base::Result<updater::Settings> read_updater_settings(const Json& plugins);

// The self-update facility: the updater for this installation, its settings and the version it
// compares against. Any thread after start.
class UpdaterFacility : public Facility {
 public:
  UpdaterFacility(updater::Settings settings, std::string current_version);
  tavlin_base::Result<void> start(App& app) override;

  updater::Updater& updater() { return *updater_; }
  const updater::Settings& settings() const { return settings_; }
  const std::string& current_version() const { return current_version_; }

 private:
  updater::Settings settings_;
  std::string current_version_;
  std::unique_ptr<updater::Updater> updater_;
};

}  // namespace tavlin_shell::platform
