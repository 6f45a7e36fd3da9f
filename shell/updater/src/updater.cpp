/*
 * Checks for and installs updates of the running application. Updater holds its state in a shared
 * Shared object, which callbacks keep alive through shared_from_this; check fetches the manifest
 * from the configured endpoints in turn, compares versions, picks this target's platform entry,
 * confirms the copy can be replaced and records a Pending entry under a new rid.
 * download_and_install later hands that rid to an Installation, which streams the archive into a
 * staging file, verifies its signature and trusted comment, unpacks it and swaps it in under a
 * lock. Check answers are posted to the io_context; an installation's events and answer are posted
 * in order on its own strand. Destroying the Updater sets a flag that stops writing download
 * pieces and any later swap.
 */
#include "tavlin_shell/updater.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "install.hpp"
#include "tavlin_shell/http.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/update_formats.hpp"

namespace tavlin_shell::updater {
namespace fs = std::filesystem;
namespace {

// Log target for every message this updater writes.
constexpr std::string_view kLogTarget = "tavlin_shell::updater";

// "512 MiB", "64 KiB", "100 bytes".
std::string size_text(std::uint64_t bytes) {
  // Only exact multiples get a unit: 536870912 gives "512 MiB", 65536 gives "64 KiB", and 1536
  // gives "1536 bytes".
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// What a successful check found for one rid, copied out again by Installation::prepare; the key is
// the one read during that check.
struct Pending {
  std::string version;
  Platform platform;
  PublicKey key;
};

// Only a copy unpacked from an update archive, in a place the user can write, is the updater's to
// replace. A copy from the system's package manager, or a build tree, belongs to something else.
// A copy the user unpacked (it has the marker) but cannot write is told so: it is the user's to
// fix, not the package manager's.
tavlin_base::Result<void> check_updatable(const InstallLocation& location) {
  const fs::path& dir = location.directory;
  std::error_code ec;
  // symlink_status means a symbolic link named like the marker does not count as the marker.
  if (!fs::is_regular_file(fs::symlink_status(dir / kSelfUpdateMarker, ec)))
    return tavlin_base::fail("the application in " + dir.string() +
                " was not installed from an update archive and cannot update itself: update it through the "
                "system's package manager");
  // For "/opt/app/" the normal form ends in a separator and has an empty filename, so parent_path
  // gives "/opt/app" and a second parent_path gives "/opt".
  fs::path parent = dir.lexically_normal().parent_path();
  if (dir.lexically_normal().filename().empty()) parent = parent.parent_path();
  // access tests against the process's real user and group ids; both the folder and its parent
  // must pass.
  if (::access(dir.c_str(), W_OK) != 0)
    return tavlin_base::fail("the application in " + dir.string() + " cannot update itself: the folder cannot be written");
  if (::access(parent.c_str(), W_OK) != 0)
    return tavlin_base::fail("the application in " + dir.string() + " cannot update itself: the folder that holds it, " +
                parent.string() + ", cannot be written");
  return {};
}

// Whether this copy can take an update at all, before anything is downloaded.
tavlin_base::Result<void> check_installable(const InstallLocation& location) {
  // The first failing check's text is returned unchanged; no unpacked directory exists yet, hence
  // nullopt.
  if (tavlin_base::Result<void> updatable = check_updatable(location); !updatable) return updatable;
  return detail::check_only_application(location.directory, std::nullopt);
}

}  // namespace

// Owned jointly by Updater and by every pending callback and Installation, so it outlives the
// Updater while work is still running.
struct Updater::Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::io_context& context, InstallLocation where, std::string product_name, std::string manifest_target,
         Limits sizes)
      : io(context),
        location(std::move(where)),
        product(std::move(product_name)),
        target(std::move(manifest_target)),
        limits(sizes) {}

  // Referenced, not owned: the io_context must outlive this object and every callback posted to
  // it.
  asio::io_context& io;
  const InstallLocation location;
  const std::string product;
  const std::string target;
  const Limits limits;
  // Set only by ~Updater; atomic because download pieces and installs may read it on other
  // threads.
  std::atomic<bool> cancelled{false};

  std::mutex mutex;  // guards the members below
  // Rids start at 1 and rise by one per update found, so one Updater never reuses a rid.
  std::int64_t next_rid = 1;
  // An entry is erased only after a successful swap, so a failed installation can be retried with
  // the same rid.
  std::map<std::int64_t, Pending> pending;

  // Held across the cancellation check and the swap so two installations never replace the folder
  // at once.
  std::mutex install_mutex;  // one swap at a time

  // A GET to the update server through the runtime's HTTP client (its pool and time-outs).
  // `done` runs on the io_context with the reply, or with the text of a failure before a status
  // or of a status other than success.
  void get(const std::string& url, std::uint64_t body_limit, std::shared_ptr<http::BodySink> sink,
           std::function<void(tavlin_base::Result<http::Response>)> done) {
    // A client is created per request; if that fails, done is posted rather than called, so it
    // never runs inside get's caller.
    tavlin_base::Result<http::Client> client = http::Client::create(io);
    if (!client) {
      asio::post(io, [done, text = "could not start a download of " + url + ": " + client.error()] { done(tavlin_base::fail(text)); });
      return;
    }
    http::Request request("GET", url, {{"User-Agent", "tavlin-desktop-updater"}});
    request.body_limit = body_limit;
    request.sink = std::move(sink);
    client->send(std::move(request), [url, done = std::move(done)](tavlin_base::Result<http::Response> reply) {
      if (!reply) {
        // The client's text ends with the address, which ours names already.
        std::string what = reply.error().substr(0, reply.error().find(" for url ("));
        // Errors starting with kSendError are reported as the server being unreachable; all others
        // as a broken transfer.
        if (reply.error().starts_with(http::kSendError))
          return done(tavlin_base::fail("could not reach the update server at " + url + ": " + what));
        return done(tavlin_base::fail("the transfer from " + url + " failed: " + what));
      }
      // A reply with a non-success status still becomes a failure, so done only sees successful
      // responses as values.
      if (!http::is_success(reply->status))
        return done(tavlin_base::fail("the update server answered HTTP " + std::to_string(reply->status) + " for " + url));
      done(std::move(reply));
    });
  }

  // The manifest from the first endpoint from `index` on that gives one.
  void fetch_manifest(std::vector<std::string> endpoints, std::size_t index,
                      std::function<void(tavlin_base::Result<std::string>)> done) {
    // Copied because endpoints is moved into the callback below; index must be in range, which
    // check ensures by rejecting an empty list.
    const std::string url = endpoints[index];
    get(url, limits.manifest, nullptr,
        [self = shared_from_this(), endpoints = std::move(endpoints), index, url,
         done = std::move(done)](tavlin_base::Result<http::Response> reply) mutable {
          // Every branch below overwrites this placeholder.
          tavlin_base::Result<std::string> body = tavlin_base::fail("");
          if (!reply) {
            body = tavlin_base::fail(reply.error());
          } else if (reply->too_large) {
            body = tavlin_base::fail("the update manifest is larger than " + size_text(self->limits.manifest));
          } else if (reply->body_error) {
            body = tavlin_base::fail("the download from " + url + " broke off after " + std::to_string(reply->body.size()) +
                        " bytes");
          } else {
            body = std::move(reply->body);
          }
          // Example with three endpoints where the first two fail: two warnings are logged and the
          // third endpoint's result, success or failure, goes to done.
          if (body || index + 1 == endpoints.size()) return done(std::move(body));
          log::warn(kLogTarget, body.error());
          // self keeps Shared alive while the next endpoint is tried.
          self->fetch_manifest(std::move(endpoints), index + 1, std::move(done));
        });
  }

  void check(const Settings& settings, const std::string& current_text, CheckDone done) {
    // Every result is posted, so done runs from the io_context and never inside check itself.
    auto answer = [this, done](tavlin_base::Result<std::optional<Update>> result) {
      asio::post(io, [done, result = std::move(result)] { done(result); });
    };
    // Local problems (version, key, endpoints) are reported before any network request.
    tavlin_base::Result<Version> current = parse_version(current_text);
    if (!current) return answer(tavlin_base::fail("the installed version " + current.error()));
    tavlin_base::Result<PublicKey> key = read_public_key(settings.pubkey);
    if (!key) return answer(tavlin_base::fail(key.error()));
    if (settings.endpoints.empty()) return answer(tavlin_base::fail("no update endpoint is configured"));

    fetch_manifest(settings.endpoints, 0,
                   [self = shared_from_this(), current = *current, key = *key, current_text,
                    answer](tavlin_base::Result<std::string> body) {
                     if (!body) return answer(tavlin_base::fail(body.error()));
                     tavlin_base::Result<Manifest> manifest = read_manifest(*body);
                     if (!manifest) return answer(tavlin_base::fail(manifest.error()));
                     // An equal or older manifest version is not an error: the answer is an empty
                     // optional.
                     if (manifest->version <= current) return answer(std::optional<Update>());
                     tavlin_base::Result<Platform> platform = platform_for(*manifest, self->target);
                     if (!platform) return answer(tavlin_base::fail(platform.error()));
                     // A newer version that this copy cannot take is told now, not after the
                     // user asked to install it, and not only to the page.
                     if (tavlin_base::Result<void> installable = check_installable(self->location); !installable) {
                       log::warn(kLogTarget, "version " + manifest->version_text +
                                                 " is available but cannot be installed: " + installable.error());
                       return answer(tavlin_base::fail(installable.error()));
                     }

                     // The rid is drawn and the entry stored under one lock, so concurrent checks
                     // get distinct rids.
                     std::lock_guard lock(self->mutex);
                     Update update{self->next_rid++, manifest->version_text, current_text, manifest->pub_date,
                                   manifest->notes};
                     self->pending[update.rid] = Pending{manifest->version_text, std::move(*platform), key};
                     answer(std::optional<Update>(std::move(update)));
                   });
  }
};

namespace {

// One download and installation. Its steps run on the io_context: the preparation, the archive's
// pieces as they arrive (on the HTTP client's strand), then verification, unpacking and the swap.
// Events and the answer go out on a strand of their own, in order.
class Installation : public std::enable_shared_from_this<Installation> {
 public:
  // The strand runs on the same io_context; events and the final answer go through it.
  Installation(std::shared_ptr<Updater::Shared> shared, std::int64_t rid, Updater::Progress on_event,
               Updater::Done done)
      : shared_(std::move(shared)),
        rid_(rid),
        on_event_(std::move(on_event)),
        done_(std::move(done)),
        strand_(asio::make_strand(shared_->io)) {}

  // Runs on the io_context, posted by download_and_install; a failed preparation ends at finish
  // without any request.
  void start() {
    if (tavlin_base::Result<void> ready = prepare(); !ready) return finish(ready);
    auto sink = std::make_shared<http::BodySink>(http::BodySink{
        [self = shared_from_this()](std::optional<std::uint64_t> length) {
          // The first callback receives the announced length, which may be unknown; send stores it
          // for broken_off.
          self->send({DownloadEvent::Kind::Started, length, 0});
        },
        [self = shared_from_this()](std::string_view piece) -> tavlin_base::Result<void> {
          // Returning a failure refuses the piece; its text comes back as body_error, which
          // broken_off reports as it is.
          if (self->shared_->cancelled) return tavlin_base::fail("cancelled");
          tavlin_base::Result<void> written = self->file_->write(piece);
          // Only pieces that were written are counted, so received_ matches the file on disk.
          if (written) self->send({DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
          return written;
        }});
    const std::string url = update_.platform.url;
    shared_->get(url, shared_->limits.archive, std::move(sink),
                 [self = shared_from_this(), url](tavlin_base::Result<http::Response> reply) {
                   if (!reply) return self->finish(tavlin_base::fail(reply.error()));
                   if (reply->too_large)
                     return self->finish(tavlin_base::fail("the update download from " + url + " is larger than " +
                                              size_text(self->shared_->limits.archive)));
                   // body_error is read only after too_large, so an oversize body gets the size
                   // message.
                   if (reply->body_error) return self->finish(self->broken_off(url, *reply->body_error));
                   self->finish(self->install());
                 });
  }

 private:
  // Copies the pending entry under the lock, then repeats the installability check, since the
  // folder may have changed since the check; the signature is read before any download so a
  // malformed one costs nothing.
  tavlin_base::Result<void> prepare() {
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->pending.find(rid_);
      if (it == shared_->pending.end())
        return tavlin_base::fail("no update with resource id " + std::to_string(rid_) + " is waiting to be installed");
      update_ = it->second;
    }
    const InstallLocation& location = shared_->location;
    if (tavlin_base::Result<void> installable = check_installable(location); !installable) return installable;
    tavlin_base::Result<Signature> signature = read_signature(update_.platform.signature);
    if (!signature) return tavlin_base::fail(signature.error());
    signature_ = std::move(*signature);

    tavlin_base::Result<detail::Staging> staging = detail::Staging::create(location.directory);
    if (!staging) return tavlin_base::fail(staging.error());
    staging_.emplace(std::move(*staging));
    // The archive lives inside the staging directory, so removing staging removes it too.
    archive_path_ = staging_->path() / "update.tar.gz";
    tavlin_base::Result<detail::ArchiveFile> file = detail::ArchiveFile::create(archive_path_);
    if (!file) return tavlin_base::fail(file.error());
    file_.emplace(std::move(*file));
    return {};
  }

  // What ended the body: our own writing (its text), or the connection.
  tavlin_base::Result<void> broken_off(const std::string& url, const std::string& body_error) {
    // Example: 1000 bytes received of an announced 5000 gives "broke off after 1000 of 5000
    // bytes"; with no announced length, "after 1000 bytes".
    if (!body_error.starts_with(http::kBodyError)) return tavlin_base::fail(body_error);
    std::string text = "the download from " + url + " broke off after " + std::to_string(received_);
    if (length_) text += " of " + std::to_string(*length_);
    return tavlin_base::fail(text + " bytes");
  }

  tavlin_base::Result<void> install() {
    // Closes the archive file and gives the hash that the signature must cover.
    tavlin_base::Result<FileHash> hash = file_->finish();
    if (!hash) return tavlin_base::fail(hash.error());
    send({DownloadEvent::Kind::Finished, std::nullopt, 0});

    // Nothing from the download is unpacked before the signature holds.
    tavlin_base::Result<void> verified = verify_signature(update_.key, signature_, *hash);
    if (!verified) return verified;
    // An archive of another version, for another processor or of another product would replace
    // this one with what was not offered, or with what cannot run here.
    const std::string expected = release_comment(shared_->product, update_.version, shared_->target);
    // Exact text comparison: an archive signed as "App 1.1.0 linux-x86_64" is refused when "App
    // 1.2.0 linux-x86_64" was offered.
    if (signature_.trusted_comment != expected)
      return tavlin_base::fail("the update signature is not for " + expected + ": its trusted comment is \"" +
                  signature_.trusted_comment + "\"");

    const InstallLocation& location = shared_->location;
    fs::path unpacked = staging_->path() / "unpacked";
    std::error_code ec;
    // create_directory also returns false when the directory already exists, which counts as a
    // failure here.
    if (!fs::create_directory(unpacked, ec)) return tavlin_base::fail(detail::write_error(ec.value(), staging_->path()));
    tavlin_base::Result<fs::path> app_dir = detail::unpack(archive_path_, unpacked, location.executable);
    if (!app_dir) return tavlin_base::fail(app_dir.error());
    if (tavlin_base::Result<void> own = detail::check_only_application(location.directory, *app_dir); !own) return own;

    // cancelled is checked again under the swap lock, so after ~Updater no swap starts.
    std::lock_guard lock(shared_->install_mutex);
    if (shared_->cancelled) return tavlin_base::fail("cancelled");
    tavlin_base::Result<void> swapped = detail::swap_in(*app_dir, location.directory);
    if (!swapped) return swapped;
    {
      std::lock_guard pending_lock(shared_->mutex);
      // Erased only after the swap succeeded, so the rid cannot install the same update twice.
      shared_->pending.erase(rid_);
    }
    log::info(kLogTarget, "installed version " + update_.version + " in " + location.directory.string());
    return {};
  }

  // Counters change on the calling thread before posting; events reach on_event in the order send
  // was called.
  void send(DownloadEvent event) {
    if (event.kind == DownloadEvent::Kind::Started) length_ = event.content_length;
    received_ += event.chunk_length;
    asio::post(strand_, [on_event = on_event_, event] { on_event(event); });
  }

  // The file is closed before the staging directory goes; done is posted to the same strand after
  // every event sent earlier, so the answer always comes last.
  void finish(tavlin_base::Result<void> result) {
    if (!result) log::warn(kLogTarget, "update failed: " + result.error());
    // The staging directory goes now, not with the last reference.
    file_.reset();
    staging_.reset();
    asio::post(strand_, [done = done_, result = std::move(result)] { done(result); });
  }

  std::shared_ptr<Updater::Shared> shared_;
  const std::int64_t rid_;
  const Updater::Progress on_event_;
  const Updater::Done done_;
  asio::strand<asio::io_context::executor_type> strand_;
  Pending update_;
  Signature signature_;
  std::optional<detail::Staging> staging_;
  fs::path archive_path_;
  std::optional<detail::ArchiveFile> file_;
  // Sum of the chunk lengths of every written piece; read only by broken_off.
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> length_;
};

}  // namespace

// Example: an executable at "/opt/app/app" gives the directory "/opt/app" and the executable name
// "app".
tavlin_base::Result<InstallLocation> running_installation() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tavlin_base::fail("could not find the running executable: " + ec.message());
  return InstallLocation{exe.parent_path(), exe.filename().string()};
}

// Fixed at compile time; an architecture without a case here does not build.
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

// A missing date or body becomes JSON null rather than an absent key.
Json to_json(const Update& update) {
  Json json;
  json["rid"] = update.rid;
  json["currentVersion"] = update.current_version;
  json["version"] = update.version;
  json["date"] = update.date ? Json(*update.date) : Json(nullptr);
  json["body"] = update.body ? Json(*update.body) : Json(nullptr);
  return json;
}

// Started carries a possibly null content length, Progress the size of one piece, and Finished no
// data field.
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

Updater::Updater(asio::io_context& io, InstallLocation location, std::string product, std::string target,
                 Limits limits)
    : shared_(std::make_shared<Shared>(io, std::move(location), std::move(product), std::move(target), limits)) {}

// Only raises the flag; callbacks still running keep Shared alive and finish, but write no further
// pieces and start no swap.
Updater::~Updater() { shared_->cancelled = true; }

void Updater::check(const Settings& settings, std::string current_version, CheckDone done) {
  shared_->check(settings, current_version, std::move(done));
}

// The lambda keeps the Installation alive until start runs on the io_context; after that, its
// callbacks hold it through shared_from_this.
void Updater::download_and_install(std::int64_t rid, Progress on_event, Done done) {
  auto installation = std::make_shared<Installation>(shared_, rid, std::move(on_event), std::move(done));
  asio::post(shared_->io, [installation] { installation->start(); });
}

}  // namespace tavlin_shell::updater
