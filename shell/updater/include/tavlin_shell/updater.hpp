#pragma once
// The self-update facility: checks the release manifest, downloads the archive for this build's
// target, verifies its minisign signature with the built-in key before anything is written in
// place, and swaps the installed application directory for the new one with renames.
//
// Threads: no thread of its own. The transfers go through the HTTP client of the io_context given
// at construction (its connection pool, time-outs and body limits); the disk work of an install
// (writing the archive as it arrives, unpacking, the swap) runs on that io_context too. Callbacks
// run on the io_context, in order and never two at once for one operation.
// Ownership: operations under way share the Updater's state, so destroying the Updater frees
// nothing they need; it cancels them (a download stops at its next piece, no swap starts), and
// their callbacks may still run later on the io_context, which must outlive them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/update_formats.hpp"

// After the standard headers: Asio picks its aligned allocation by what they define, and every
// translation unit must pick the same.
#include <asio/io_context.hpp>

namespace tavlin_shell::updater {

// From the configuration's `plugins.updater`.
struct Settings {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey;                  // base64 text of a minisign public-key file
};

// What an update replaces: the whole application directory.
struct InstallLocation {
  std::filesystem::path directory;  // the installed application directory
  std::string executable;           // file name of the executable in it; an archive without it is refused
};

// The directory and file name of the running executable (/proc/self/exe).
tavlin_base::Result<InstallLocation> running_installation();

// The manifest key of this build: "linux-x86_64", "linux-aarch64", ...
std::string_view build_target();

// The most the updater takes from the update server: far beyond any real manifest or archive, so
// that a server that never stops sending fills neither memory nor the disk.
struct Limits {
  std::uint64_t manifest = 1024 * 1024;
  std::uint64_t archive = 512 * 1024 * 1024;
};

// A newer release found by check; `rid` names it for download_and_install.
struct Update {
  std::int64_t rid = 0;
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // the manifest's `pub_date`
  std::optional<std::string> body;  // the manifest's `notes`
};
// {"rid", "currentVersion", "version", "date", "body"} (null where absent).
Json to_json(const Update& update);

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: when the server announced it
  std::uint64_t chunk_length = 0;               // Progress
};
// {"event": "Started", "data": {"contentLength": n|null}}, {"event": "Progress", "data":
// {"chunkLength": n}}, {"event": "Finished"}.
Json to_json(const DownloadEvent& event);

class Updater {
 public:
  // `product` is the package name that releases sign with (see release_comment); `target` is the
  // manifest key to install from; tests pass their own location.
  Updater(asio::io_context& io, InstallLocation location, std::string product,
          std::string target = std::string(build_target()), Limits limits = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Any thread. Reads the manifest and answers an Update when its version is newer than
  // `current_version` (semantic versions), nothing otherwise. A newer version that this
  // installation cannot take (see download_and_install) fails the check with the reason, which is
  // also logged at warn, so that the user learns it whoever asked.
  using CheckDone = std::function<void(tavlin_base::Result<std::optional<Update>>)>;
  void check(const Settings& settings, std::string current_version, CheckDone done);

  // Any thread. Downloads the update `rid` (from check), verifies it and installs it. A failure at
  // any step leaves the installed directory as it was. An installation that is not the updater's
  // to replace (see kSelfUpdateMarker) fails before anything is downloaded. Events: Started, Progress per chunk,
  // Finished when the download is complete; then the install; then `done`.
  using Progress = std::function<void(const DownloadEvent&)>;
  using Done = std::function<void(tavlin_base::Result<void>)>;
  void download_and_install(std::int64_t rid, Progress on_event, Done done);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The page's `plugin:updater|...` commands: `check` (no arguments) answers null or the update
// record; `download_and_install` reads `rid` and sends its events through `on_event` (the caller
// resolves the page's `onEvent` channel into it) and answers null. Answers through `done` on the
// Updater's io_context. Answers false, calling nothing, for a command it does not know.
bool handle_command(Updater& updater, const Settings& settings, const std::string& current_version,
                    std::string_view command, const Json& args, std::function<void(const Json&)> on_event,
                    std::function<void(tavlin_base::Result<Json>)> done);

}  // namespace tavlin_shell::updater
