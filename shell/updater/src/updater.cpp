#include "tavlin_shell/updater.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fetch.hpp"
#include "install.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/update_formats.hpp"

namespace tavlin_shell::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "tavlin_shell::updater";

// "512 MiB", "64 KiB", "100 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

struct Pending {
  std::string version;
  Platform platform;
  PublicKey key;
};

// Only a copy unpacked from an update archive, in a place the user can write, is the updater's to
// replace. A copy from the system's package manager, or a build tree, belongs to something else.
Result<void> check_updatable(const InstallLocation& location) {
  const fs::path& dir = location.directory;
  const std::string advice = ": update it through the system's package manager";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(dir / kSelfUpdateMarker, ec)))
    return fail("the application in " + dir.string() +
                " was not installed from an update archive and cannot update itself" + advice);
  fs::path parent = dir.lexically_normal().parent_path();
  if (dir.lexically_normal().filename().empty()) parent = parent.parent_path();
  if (::access(dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
    return fail("the application in " + dir.string() + " cannot be written by this user and cannot update itself" +
                advice);
  return {};
}

}  // namespace

struct Updater::Shared {
  Shared(asio::io_context& context, InstallLocation where, std::string manifest_target, Limits sizes)
      : io(context), location(std::move(where)), target(std::move(manifest_target)), limits(sizes) {}

  asio::io_context& io;
  const InstallLocation location;
  const std::string target;
  const Limits limits;
  std::atomic<bool> cancelled{false};

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set when only the hand-over of the result is left
  };

  std::mutex mutex;  // guards the members below
  std::int64_t next_rid = 1;
  std::map<std::int64_t, Pending> pending;
  std::vector<Worker> workers;

  std::mutex install_mutex;  // one swap at a time

  // `work` runs on a thread of its own and answers what hands its result over. Threads that have
  // finished are joined here, so repeated checks do not pile up until shutdown.
  void start(std::function<std::function<void()>()> work) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished->load()) {
          finished.push_back(std::move(it->thread));
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto flag = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([work = std::move(work), flag] {
                           std::function<void()> hand_over = work();
                           flag->store(true);
                           hand_over();
                         }),
                         flag});
    }
    for (std::thread& t : finished) t.join();
  }

  std::vector<std::thread> take_threads() {
    std::lock_guard lock(mutex);
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.push_back(std::move(w.thread));
    workers.clear();
    return threads;
  }

  Result<std::string> fetch_manifest(const std::string& url) {
    std::string body;
    detail::Receiver receiver{[](std::optional<std::uint64_t>) {},
                              [this, &body](std::string_view chunk) -> Result<void> {
                                if (body.size() + chunk.size() > limits.manifest)
                                  return fail("the update manifest is larger than " + size_text(limits.manifest));
                                body.append(chunk);
                                return {};
                              }};
    Result<void> fetched = detail::fetch(url, receiver, cancelled);
    if (!fetched) return fail(fetched.error());
    return body;
  }

  Result<std::optional<Update>> check(const Settings& settings, const std::string& current_text) {
    Result<Version> current = parse_version(current_text);
    if (!current) return fail("the installed version " + current.error());
    Result<PublicKey> key = read_public_key(settings.pubkey);
    if (!key) return fail(key.error());
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");

    Result<std::string> body = fail("");
    for (const std::string& endpoint : settings.endpoints) {
      body = fetch_manifest(endpoint);
      if (body) break;
      log::warn(kLogTarget, body.error());
    }
    if (!body) return fail(body.error());
    Result<Manifest> manifest = read_manifest(*body);
    if (!manifest) return fail(manifest.error());
    if (manifest->version <= *current) return std::optional<Update>();
    Result<Platform> platform = platform_for(*manifest, target);
    if (!platform) return fail(platform.error());

    std::lock_guard lock(mutex);
    Update update{next_rid++, manifest->version_text, current_text, manifest->pub_date, manifest->notes};
    pending[update.rid] = Pending{manifest->version_text, std::move(*platform), *key};
    return std::optional<Update>(std::move(update));
  }

  template <class Strand>
  Result<void> download_and_install(std::int64_t rid, const Progress& on_event, Strand& strand) {
    Pending update;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(rid);
      if (it == pending.end())
        return fail("no update with resource id " + std::to_string(rid) + " is waiting to be installed");
      update = it->second;
    }
    if (Result<void> updatable = check_updatable(location); !updatable) return updatable;
    if (Result<void> own = detail::check_only_application(location.directory, std::nullopt); !own) return own;
    Result<Signature> signature = read_signature(update.platform.signature);
    if (!signature) return fail(signature.error());

    Result<detail::Staging> staging = detail::Staging::create(location.directory);
    if (!staging) return fail(staging.error());
    fs::path archive_path = staging->path() / "update.tar.gz";
    Result<detail::ArchiveFile> file = detail::ArchiveFile::create(archive_path);
    if (!file) return fail(file.error());

    auto send = [&](DownloadEvent event) { asio::post(strand, [on_event, event] { on_event(event); }); };
    detail::Receiver receiver{
        [&](std::optional<std::uint64_t> length) { send({DownloadEvent::Kind::Started, length, 0}); },
        [&, received = std::uint64_t{0}](std::string_view chunk) mutable -> Result<void> {
          received += chunk.size();
          if (received > limits.archive)
            return fail("the update download from " + update.platform.url + " is larger than " +
                        size_text(limits.archive));
          Result<void> written = file->write(chunk);
          if (written) send({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
          return written;
        }};
    Result<void> fetched = detail::fetch(update.platform.url, receiver, cancelled);
    if (!fetched) return fetched;
    Result<FileHash> hash = file->finish();
    if (!hash) return fail(hash.error());
    send({DownloadEvent::Kind::Finished, std::nullopt, 0});

    // Nothing from the download is unpacked before the signature holds.
    Result<void> verified = verify_signature(update.key, *signature, *hash);
    if (!verified) return verified;
    const std::string comment = ": its trusted comment is \"" + signature->trusted_comment + "\"";
    if (!trusted_comment_names(signature->trusted_comment, update.version))
      return fail("the update signature is not for version " + update.version + comment);
    // An archive built for another processor would replace this one with what cannot run here.
    if (!trusted_comment_names(signature->trusted_comment, target))
      return fail("the update signature is not for " + target + comment);

    fs::path unpacked = staging->path() / "unpacked";
    std::error_code ec;
    if (!fs::create_directory(unpacked, ec)) return fail(detail::write_error(ec.value(), staging->path()));
    Result<fs::path> app_dir = detail::unpack(archive_path, unpacked, location.executable);
    if (!app_dir) return fail(app_dir.error());
    if (Result<void> own = detail::check_only_application(location.directory, *app_dir); !own) return own;

    std::lock_guard lock(install_mutex);
    if (cancelled) return fail("cancelled");
    Result<void> swapped = detail::swap_in(*app_dir, location.directory);
    if (!swapped) return swapped;
    {
      std::lock_guard pending_lock(mutex);
      pending.erase(rid);
    }
    log::info(kLogTarget, "installed version " + update.version + " in " + location.directory.string());
    return {};
  }
};

Result<InstallLocation> running_installation() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("could not find the running executable: " + ec.message());
  return InstallLocation{exe.parent_path(), exe.filename().string()};
}

std::string_view build_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no update target for this architecture"
#endif
}

Json to_json(const Update& update) {
  Json json;
  json["rid"] = update.rid;
  json["currentVersion"] = update.current_version;
  json["version"] = update.version;
  json["date"] = update.date ? Json(*update.date) : Json(nullptr);
  json["body"] = update.body ? Json(*update.body) : Json(nullptr);
  return json;
}

Json to_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return Json{{"event", "Started"},
                  {"data", {{"contentLength", event.content_length ? Json(*event.content_length) : Json(nullptr)}}}};
    case DownloadEvent::Kind::Progress:
      return Json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return Json{{"event", "Finished"}};
}

Updater::Updater(asio::io_context& io, InstallLocation location, std::string target, Limits limits)
    : shared_(std::make_shared<Shared>(io, std::move(location), std::move(target), limits)) {}

Updater::~Updater() {
  shared_->cancelled = true;
  for (std::thread& t : shared_->take_threads()) t.join();
}

void Updater::check(const Settings& settings, std::string current_version, CheckDone done) {
  Shared* shared = shared_.get();  // joined before Shared goes
  shared->start([shared, settings, current_version = std::move(current_version),
                 done = std::move(done)]() -> std::function<void()> {
    Result<std::optional<Update>> result = shared->check(settings, current_version);
    return [shared, done, result = std::move(result)] { asio::post(shared->io, [done, result] { done(result); }); };
  });
}

void Updater::download_and_install(std::int64_t rid, Progress on_event, Done done) {
  Shared* shared = shared_.get();
  shared->start([shared, rid, on_event = std::move(on_event), done = std::move(done)]() -> std::function<void()> {
    auto strand = asio::make_strand(shared->io);
    Result<void> result = shared->download_and_install(rid, on_event, strand);
    if (!result) log::warn(kLogTarget, "update failed: " + result.error());
    return [strand, done, result = std::move(result)]() mutable {
      asio::post(strand, [done, result] { done(result); });
    };
  });
}

}  // namespace tavlin_shell::updater
