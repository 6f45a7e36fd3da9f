/*
 * Runs HTTP requests through curl's multi interface on an asio io_context. Client::send hands a
 * Request to one of the two Pools that a Registry service keeps for each io_context. On the Pool's
 * strand, each request becomes a Transfer with its own easy handle, which is configured and added
 * to the multi handle. curl's socket and timer callbacks only record what curl wants. After each
 * curl call, sync_watches waits on duplicates of curl's sockets, and readiness or a timer expiry
 * calls back into curl through action. after_curl then collects finished transfers, and finish
 * turns each curl result and status into a Response or an error string that deliver posts to the
 * io_context.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <strings.h>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "tavlin_base/fd.hpp"
#include "tavlin_shell/http.hpp"
#include "tavlin_shell/log.hpp"

namespace tavlin_shell::http {
namespace {

// curl's process-wide setup runs once however many threads get here together; registry and
// is_web_url both call this before any other curl call.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Lengths are compared first so strncasecmp covers both whole names: "accept" matches "Accept",
// but "Accept" does not match "Accept-Language".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// RFC 9110 token characters.
bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // An empty name fails. Bytes of 0x80 and above fail, because isalnum is only consulted below
  // 0x80 and kSymbols holds only ASCII. So "X-Injected: yes\r\nAccept" fails at the ':'.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x80 && std::isalnum(byte) != 0) || kSymbols.find(c) != std::string_view::npos;
  });
}

// Case-insensitive lookup; configure uses it to decide which of curl's default headers to blank
// out.
bool has_header(const Request& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (same_name(header.name, name)) return true;
  }
  return false;
}

using Clock = std::chrono::steady_clock;

// Its address is handed to curl as the user pointer of the write, header and prerequest callbacks,
// so it must not move while curl holds it. transfers_ therefore owns it through a unique_ptr.
struct Transfer {
  Transfer(std::uint64_t id, Request request, Completion done, asio::io_context& io)
      : id(id), request(std::move(request)), done(std::move(done)), stall(io) {}
  std::uint64_t id;  // tells a transfer from a later one that got the same easy handle address
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  Request request;
  std::string body;
  Completion done;
  // curl writes its message here on failure; finish prefers it over curl_easy_strerror when its
  // first byte is not NUL.
  std::array<char, CURL_ERROR_SIZE> error{};
  std::uint64_t received = 0;  // body bytes, kept or given to the sink
  bool too_large = false;  // the body passed request.body_limit
  // Makes sure on_start runs at most once, whether the first piece or finish reaches start_sink
  // first.
  bool sink_started = false;
  std::optional<std::string> sink_error;  // the sink's failure, which ended the transfer
  bool sent = false;   // the request went out at least once
  bool heard = false;  // a reply header arrived since it last went out
  Clock::time_point last_progress = Clock::now();  // the start, or the last byte received
  Clock::time_point deadline = Clock::time_point::max();  // when the whole call must be done
  bool past_deadline = false;
  // Armed by watch_stall and cancelled when the Transfer is destroyed; its handler finds the
  // transfer again by easy pointer and id.
  asio::steady_timer stall;
};

// Whether the body goes to the request's sink: it has one, and the reply is a success.
bool streams(const Transfer& transfer) {
  // The status is read on every call, so the body of a reply that is not a success stays in body,
  // while a success streams to the sink.
  if (!transfer.request.sink) return false;
  long status = 0;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return is_success(static_cast<int>(status));
}

void start_sink(Transfer& transfer) {
  // std::exchange returns the old flag, so every call after the first returns here.
  if (std::exchange(transfer.sink_started, true)) return;
  curl_off_t length = -1;
  // curl reports -1 when the length is unknown, which becomes nullopt; a reply with
  // Content-Length: 0 announces 0.
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  transfer.request.sink->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                              : std::nullopt);
}

size_t append_body(char* data, size_t size, size_t count, void* userp) {
  auto& transfer = *static_cast<Transfer*>(userp);
  const std::size_t bytes = size * count;
  // Every piece counts as progress for the stall watcher, even one refused below.
  transfer.last_progress = Clock::now();
  // The check comes before counting. With a limit of 1000, a 1001-byte reply fails (0 + 1001 >
  // 1000), while a limit of 1001 passes. Returning CURL_WRITEFUNC_ERROR ends the transfer with a
  // write error, which finish reports as too_large.
  if (transfer.received + bytes > transfer.request.body_limit) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += bytes;
  if (streams(transfer)) {
    start_sink(transfer);
    tavlin_base::Result<void> taken = transfer.request.sink->on_piece(std::string_view(data, bytes));
    if (!taken) {
      // The sink's own message is kept so that finish hands it back as body_error instead of the
      // generic body error.
      transfer.sink_error = taken.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

size_t note_header(char*, size_t size, size_t count, void* userp) {
  auto& transfer = *static_cast<Transfer*>(userp);
  // Any header line counts as a reply for before_sending and as progress for the stall watcher.
  transfer.heard = true;
  transfer.last_progress = Clock::now();
  return size * count;
}

// Called before each time the request goes out: after a redirect (a reply was heard), or when
// curl would repeat it on a fresh connection because a reused one failed before any reply. Only
// GET may be repeated; any other request could have been acted on already.
int before_sending(void* userp, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(userp);
  // First send: sent is false, so it goes. After a redirect, heard is true, so it goes. A repeat
  // on a fresh connection after a reused one failed with no reply has sent true and heard false:
  // only GET goes, and anything else ends the transfer.
  if (transfer.sent && !transfer.heard && transfer.request.method != "GET") return CURL_PREREQFUNC_ABORT;
  transfer.sent = true;
  transfer.heard = false;
  return CURL_PREREQFUNC_OK;
}

// A socket that curl asked us to watch. We watch our own duplicate of curl's descriptor, so that
// closing or replacing it can never touch a descriptor that curl (or anyone else) has reused.
struct Watch {
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  std::unique_ptr<asio::posix::stream_descriptor> copy;
  // Device and inode identify the socket behind the descriptor number, so that a number curl has
  // reused for another socket gets a new copy.
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t generation = 0;  // changes with every new copy; stale completions are ignored
  // Each flag keeps a second wait of the same kind from being queued on the copy.
  bool waiting_read = false;
  bool waiting_write = false;
  // At most one readiness probe from arm is posted per watch at a time.
  bool kick_pending = false;
};

// Runs before any easy handle exists, so a bad header never reaches the wire; the error carries no
// URL, unlike the other builder errors.
tavlin_base::Result<void> check_headers(const Request& request) {
  for (const Header& header : request.headers) {
    if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
      return tavlin_base::fail(std::string(kBuilderError));
    }
  }
  return {};
}

}  // namespace

// All curl calls and all state below run on `strand_`, except construction, destruction and
// shut_down, which no handler runs beside.
struct Client::Pool : std::enable_shared_from_this<Pool> {
  // strand_ and timer_ are optionals so that close and shut_down can destroy them while the Pool
  // object lives on.
  explicit Pool(asio::io_context& io) : io_(io), strand_(io.get_executor()) { timer_.emplace(io); }
  ~Pool() { close(); }

  // The callbacks receive this as a raw pointer, so multi_ must be cleaned up before the Pool goes
  // away; close does that, and the destructor calls it.
  tavlin_base::Result<void> init() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return tavlin_base::fail(std::string(kBuilderError));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Pool::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Pool::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
  }

  // Called from any thread, hence the mutex. Each start reads the limits afresh, so only transfers
  // started later see a change.
  void set_limits(const Limits& limits) {
    std::lock_guard lock(limits_mutex_);
    limits_ = limits;
  }

  void post(Request request, Completion done) {
    // The captured shared_ptr keeps the Pool alive until start runs, even when no Client handle is
    // left.
    asio::post(*strand_, [self = shared_from_this(), request = std::move(request), done = std::move(done)]() mutable {
      self->start(std::move(request), std::move(done));
    });
  }

  // The io_context is going away: drop everything, completions included.
  void shut_down() {
    // Running transfers are destroyed together with their completions, which are never called.
    close();
    strand_.reset();
  }

 private:
  // These static functions forward curl's callbacks to the Pool passed as user data; returning 0
  // tells curl to carry on.
  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Pool*>(userp)->on_socket(fd, what);
    return 0;
  }
  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    static_cast<Pool*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  void close() {
    // Once set, every handler, callback and kick returns early, so nothing touches curl after
    // cleanup.
    closing_ = true;
    if (multi_ != nullptr) {
      // Each handle leaves the multi before its Transfer, and with it the easy handle, is
      // destroyed.
      for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
      transfers_.clear();
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    // Destroying the watches closes only the duplicated descriptors; curl's own sockets are left
    // to curl.
    watches_.clear();
    timer_.reset();
  }

  Limits limits() {
    std::lock_guard lock(limits_mutex_);
    return limits_;
  }

  void start(Request request, Completion done) {
    if (closing_) return;
    // Invalid headers complete with the bare builder error before curl is touched at all.
    if (tavlin_base::Result<void> valid = check_headers(request); !valid) return deliver(std::move(done), tavlin_base::fail(valid.error()));
    auto transfer = std::make_unique<Transfer>(++transfer_ids_, std::move(request), std::move(done), io_);
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      deliver(std::move(transfer->done), tavlin_base::fail(error_for_url(kBuilderError, transfer->request.url)));
      return;
    }
    transfer->easy.reset(easy);
    Limits limits = this->limits();
    // The per-host cap is a multi-wide setting, so the limits read by the latest start apply to
    // every transfer in this Pool.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, limits.connections_per_host);
    configure(*transfer, limits);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      deliver(std::move(transfer->done), tavlin_base::fail(error_for_url(kBuilderError, transfer->request.url)));
      return;
    }
    // last_progress still holds the creation time here, so the deadline is creation time plus
    // call_deadline. Sink requests keep time_point::max and are ended only by a stall.
    if (!transfer->request.sink) transfer->deadline = transfer->last_progress + limits.call_deadline;
    watch_stall(*transfer, limits.stall_timeout);
    // Keyed by the easy pointer, because that is what curl names in its done messages.
    transfers_.emplace(easy, std::move(transfer));
    after_curl();
  }

  // A transfer that received nothing for `stall` (waiting for a free connection included), or
  // that is not done by its deadline, ends as if curl had timed it out.
  void watch_stall(Transfer& transfer, Clock::duration stall) {
    // Fires at the earlier of the two limits: with stall 10 s and deadline 500 ms, it fires after
    // 500 ms.
    transfer.stall.expires_at(std::min(transfer.last_progress + stall, transfer.deadline));
    transfer.stall.async_wait(asio::bind_executor(
        *strand_, [weak = weak_from_this(), easy = transfer.easy.get(), id = transfer.id,
                   stall](const asio::error_code& error) {
          if (error == asio::error::operation_aborted) return;
          auto self = weak.lock();
          if (!self || self->closing_) return;
          auto found = self->transfers_.find(easy);
          // A freed easy handle's address can come back for a later transfer; the id check keeps a
          // stale timer from ending that one.
          if (found == self->transfers_.end() || found->second->id != id) return;
          const Clock::time_point now = Clock::now();
          found->second->past_deadline = now >= found->second->deadline;
          // Progress since arming moves the wait on: with a stall of 500 ms and a byte at 300 ms,
          // the new expiry is 800 ms.
          if (!found->second->past_deadline && now - found->second->last_progress < stall)
            return self->watch_stall(*found->second, stall);
          // The transfer is extracted before its handle is removed, so after_curl cannot finish it
          // a second time.
          auto node = self->transfers_.extract(found);
          curl_multi_remove_handle(self->multi_, easy);
          self->finish(*node.mapped(), CURLE_OPERATION_TIMEDOUT);
          self->after_curl();
        }));
  }

  static void configure(Transfer& transfer, const Limits& limits) {
    CURL* easy = transfer.easy.get();
    const Request& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for its own timeouts, since the io_context may run on several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Both lists allow only http and https, for the first URL and for every redirect target;
    // anything else fails as an unsupported protocol, which finish reports as a builder error.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails with CURLE_TOO_MANY_REDIRECTS, which finish reports as a redirect
    // error.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &note_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_sending);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    if (request.method != "GET") {
      // A connection the server may already have closed is reused only by requests that may be
      // repeated: anything else goes out once, on a connection of its own.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    // Whole milliseconds; keepalive probes start after 60 s idle and repeat every 15 s.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);

    bool post = request.method == "POST";
    if (post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      // curl keeps this pointer without copying the data, so the body must outlive the transfer,
      // which it does inside Transfer::request. A POST with no body sends Content-Length: 0.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    } else if (request.method != "GET") {
      // Any method other than GET and POST is sent verbatim, with a body only when the request has
      // one.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      }
    }

    // Only the caller's headers: curl's own defaults (Accept: */*, a form Content-Type for POST,
    // Expect: 100-continue) are switched off unless the caller set them.
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      // A failed append leaves the list as it was, so only that line is lost.
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    for (const Header& header : request.headers) {
      // "Name;" is curl's way to send a header with an empty value; "Name:" would delete it
      // instead.
      add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // A name with nothing after the colon removes curl's own header of that name.
    if (!has_header(request, "Accept")) add("Accept:");
    if (!has_header(request, "Content-Type")) add("Content-Type:");
    if (!has_header(request, "Expect")) add("Expect:");
    // The list must outlive the transfer, because curl reads it while sending; the Transfer owns
    // it.
    transfer.headers.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  }

  // This runs inside a curl call, so it only records what curl wants; sync_watches does the
  // waiting once curl has returned. CURL_POLL_REMOVE drops the watch and its copy.
  void on_socket(curl_socket_t fd, int what) {
    if (closing_) return;
    if (what == CURL_POLL_REMOVE) {
      watches_.erase(fd);
      return;
    }
    watches_[fd].want = what;
  }

  void on_timer(long timeout_ms) {
    if (closing_ || !timer_) return;
    // -1 means curl wants no timeout; a pending wait ends as operation_aborted.
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    // Setting a new expiry cancels any earlier wait, so only the latest timeout curl asked for
    // fires.
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait(asio::bind_executor(*strand_, [weak = weak_from_this()](const asio::error_code& error) {
      if (error == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void action(curl_socket_t fd, int mask) {
    if (closing_) return;
    int running = 0;
    // CURL_SOCKET_TIMEOUT with mask 0 lets curl handle its timeouts; a failure is logged, and
    // finished transfers are still collected.
    CURLMcode code = curl_multi_socket_action(multi_, fd, mask, &running);
    if (code != CURLM_OK) log::warn(kLogTarget, std::string("socket action failed: ") + curl_multi_strerror(code));
    after_curl();
  }

  // After every call into curl: finished transfers complete, the watches follow curl's sockets.
  void after_curl() {
    CURLMsg* message = nullptr;
    int left = 0;
    while ((message = curl_multi_info_read(multi_, &left)) != nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      // extract yields an empty node when the transfer is no longer tracked; the handle leaves the
      // multi either way.
      auto node = transfers_.extract(easy);
      curl_multi_remove_handle(multi_, easy);
      if (!node.empty()) finish(*node.mapped(), code);
    }
    sync_watches();
  }

  void finish(Transfer& transfer, CURLcode code) {
    CURL* easy = transfer.easy.get();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string& url = transfer.request.url;
    const std::string what = transfer.request.method + " " + url;

    // Streaming starts even for an empty success body, so the sink always hears on_start once.
    if (code == CURLE_OK) {
      log::debug(kLogTarget, what + ": " + std::to_string(status));
      if (streams(transfer)) start_sink(transfer);
      deliver(std::move(transfer.done), Response{static_cast<int>(status), std::move(transfer.body), std::nullopt});
      return;
    }
    // Used only for the log; callers get the fixed error strings below.
    std::string reason = transfer.too_large ? "the body is longer than " + std::to_string(transfer.request.body_limit) + " bytes"
                         : transfer.sink_error        ? *transfer.sink_error
                         : transfer.error[0] != '\0' ? transfer.error.data()
                                                     : curl_easy_strerror(code);
    log::debug(kLogTarget, what + ": " + reason);
    // The first matching branch decides. A deadline outranks any status. A 3xx or too many
    // redirects gives a redirect error. Any other status becomes a Response carrying body_error,
    // as when a 401 body is cut short. With no status, a bad URL or scheme is a builder error and
    // everything else a send error.
    if (transfer.past_deadline) {
      // Whatever had arrived, the call as a whole did not happen in time.
      log::debug(kLogTarget, what + ": not done by its deadline");
      deliver(std::move(transfer.done), tavlin_base::fail(error_for_url(kSendError, url)));
    } else if (code == CURLE_TOO_MANY_REDIRECTS || (status >= 300 && status <= 399)) {
      deliver(std::move(transfer.done), tavlin_base::fail(error_for_url(kRedirectError, url)));
    } else if (status > 0) {
      // A body cut off at its limit is handed back empty, never half-filled.
      if (transfer.too_large) transfer.body.clear();
      std::string body_error = transfer.sink_error ? *transfer.sink_error : error_for_url(kBodyError, url);
      deliver(std::move(transfer.done), Response{static_cast<int>(status), std::move(transfer.body),
                                                 std::move(body_error), transfer.too_large});
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      deliver(std::move(transfer.done), tavlin_base::fail(error_for_url(kBuilderError, url)));
    } else {
      deliver(std::move(transfer.done), tavlin_base::fail(error_for_url(kSendError, url)));
    }
  }

  void deliver(Completion done, tavlin_base::Result<Response> result) {
    // Completions run on the io_context outside the strand and outside any curl call, so they may
    // call send again.
    asio::post(io_, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  void sync_watches() {
    for (auto& [fd, watch] : watches_) {
      struct stat info {};
      // When fstat fails, the copy is dropped and nothing is armed; a later pass may succeed.
      if (::fstat(fd, &info) != 0) {
        watch.copy.reset();
        continue;
      }
      if (!watch.copy || info.st_dev != watch.device || info.st_ino != watch.inode) {
        watch.copy.reset();
        // The duplicate is close-on-exec, and closing it later never frees a descriptor number
        // curl still uses.
        tavlin_base::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) {
          log::warn(kLogTarget, "cannot watch a socket: dup failed");
          continue;
        }
        asio::error_code error;
        auto descriptor = std::make_unique<asio::posix::stream_descriptor>(io_);
        descriptor->assign(copy.get(), error);
        if (error) {
          log::warn(kLogTarget, "cannot watch a socket: " + error.message());
          continue;
        }
        // Ownership passes only after assign has succeeded; on any failure above, the Fd closes
        // the duplicate.
        copy.release();  // the descriptor object owns it now
        watch.copy = std::move(descriptor);
        watch.device = info.st_dev;
        watch.inode = info.st_ino;
        // A new generation makes handlers queued on the old copy, and posted kicks, return without
        // acting.
        watch.generation = ++generations_;
        watch.waiting_read = watch.waiting_write = watch.kick_pending = false;
      }
      // Reached only when the watch has a copy, which arm dereferences.
      arm(fd, watch);
    }
  }

  void arm(curl_socket_t fd, Watch& watch) {
    short events = 0;
    if (watch.want & CURL_POLL_IN) {
      events |= POLLIN;
      if (!watch.waiting_read) wait(fd, watch, asio::posix::stream_descriptor::wait_read);
    }
    if (watch.want & CURL_POLL_OUT) {
      events |= POLLOUT;
      if (!watch.waiting_write) wait(fd, watch, asio::posix::stream_descriptor::wait_write);
    }
    // The reactor reports edges: one that came before the wait was queued is lost to it, and
    // curl may leave data unread. A readiness check after arming covers both.
    pollfd probe{watch.copy->native_handle(), events, 0};
    // poll with a zero timeout never blocks. Skipped when a kick is already queued or nothing is
    // ready.
    if (watch.kick_pending || ::poll(&probe, 1, 0) <= 0) return;
    // POLLIN with POLLHUP, for instance, becomes CURL_CSELECT_IN | CURL_CSELECT_ERR.
    int mask = ((probe.revents & POLLIN) ? CURL_CSELECT_IN : 0) | ((probe.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
               ((probe.revents & (POLLERR | POLLHUP)) ? CURL_CSELECT_ERR : 0);
    watch.kick_pending = true;
    asio::post(*strand_, [weak = weak_from_this(), fd, generation = watch.generation, mask] {
      auto self = weak.lock();
      if (!self || self->closing_) return;
      auto found = self->watches_.find(fd);
      if (found == self->watches_.end() || found->second.generation != generation) return;
      found->second.kick_pending = false;
      self->action(fd, mask);
    });
  }

  void wait(curl_socket_t fd, Watch& watch, asio::posix::stream_descriptor::wait_type type) {
    bool read = type == asio::posix::stream_descriptor::wait_read;
    (read ? watch.waiting_read : watch.waiting_write) = true;
    watch.copy->async_wait(
        type, asio::bind_executor(*strand_, [weak = weak_from_this(), fd, generation = watch.generation,
                                             read](const asio::error_code& error) {
          auto self = weak.lock();
          if (!self || self->closing_) return;
          auto found = self->watches_.find(fd);
          if (found == self->watches_.end() || found->second.generation != generation) return;
          Watch& watch = found->second;
          (read ? watch.waiting_read : watch.waiting_write) = false;
          if (error == asio::error::operation_aborted) return;
          int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
          // Readiness in a direction curl no longer wants is dropped; errors are passed on as
          // CURL_CSELECT_ERR.
          if (!error && !(watch.want & wanted)) return;
          self->action(fd, error ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        }));
  }

  asio::io_context& io_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  // Owns every transfer that has been added to multi_ and is not yet finished.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
  // Keyed by curl's descriptor number, while each entry waits on its own duplicate.
  std::map<curl_socket_t, Watch> watches_;
  // Shared by all watches, so no two copies in a Pool share a generation.
  std::uint64_t generations_ = 0;
  std::uint64_t transfer_ids_ = 0;
  std::mutex limits_mutex_;
  Limits limits_;
};

namespace {

// The io_context's connection pools, one per lane, made on first use and dropped, transfers and
// all, when the io_context is destroyed.
class Registry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Registry(asio::execution_context& context)
      : asio::execution_context::service(context), io_(static_cast<asio::io_context&>(context)) {}

  // The lanes: 0 for requests at large, 1 for polls.
  tavlin_base::Result<std::array<std::shared_ptr<Client::Pool>, 2>> pools() {
    // Pools are made lazily. When one fails to initialise, the error returns at once and any pool
    // already made is kept for the next call.
    std::lock_guard lock(mutex_);
    for (auto& pool : pools_) {
      if (pool) continue;
      auto made = std::make_shared<Client::Pool>(io_);
      tavlin_base::Result<void> ready = made->init();
      if (!ready) return tavlin_base::fail(ready.error());
      pool = std::move(made);
    }
    return pools_;
  }

 private:
  void shutdown() override {
    std::array<std::shared_ptr<Client::Pool>, 2> pools;
    {
      std::lock_guard lock(mutex_);
      // The pools are taken out under the lock, and shut_down runs after it is released.
      pools.swap(pools_);
    }
    for (auto& pool : pools)
      if (pool) pool->shut_down();
  }

  asio::io_context& io_;
  std::mutex mutex_;
  std::array<std::shared_ptr<Client::Pool>, 2> pools_;
};

Registry& registry(asio::io_context& io) {
  global_init();
  return asio::use_service<Registry>(static_cast<asio::execution_context&>(io));
}

}  // namespace

void set_limits(asio::io_context& io, const Limits& limits) {
  // When the pools cannot be made, the limits are dropped without notice.
  if (auto pools = registry(io).pools())
    for (auto& pool : *pools) pool->set_limits(limits);
}

tavlin_base::Result<Client> Client::create(asio::io_context& io) {
  auto pools = registry(io).pools();
  if (!pools) return tavlin_base::fail(pools.error());
  return Client((*pools)[0], (*pools)[1]);
}

void Client::send(Request request, Completion done) const {
  // Polls run on their own Pool, so they have their own multi handle, connections and per-host
  // cap.
  const std::shared_ptr<Pool>& pool = request.poll ? polls_ : pool_;
  pool->post(std::move(request), std::move(done));
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab, NUL included, and DEL fail; bytes of 0x80 and above pass, so
    // UTF-8 values are sent as they are.
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool is_web_url(std::string_view url) {
  global_init();
  if (url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlFree> owned(scheme);
  std::string_view name(scheme);
  // Scheme-less strings, strings curl refuses to parse and every other scheme return false.
  return name == "http" || name == "https";
}

}  // namespace tavlin_shell::http
