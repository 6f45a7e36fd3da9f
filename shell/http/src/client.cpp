#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <strings.h>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "tavlin_shell/http.hpp"
#include "tavlin_shell/log.hpp"

namespace tavlin_shell::http {
namespace {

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

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const Request& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (same_name(header.name, name)) return true;
  }
  return false;
}

size_t append_body(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

struct Transfer {
  Transfer(Request request, Completion done) : request(std::move(request)), done(std::move(done)) {}
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  Request request;
  std::string body;
  Completion done;
  std::array<char, CURL_ERROR_SIZE> error{};
};

// A socket that curl asked us to watch. We watch our own duplicate of curl's descriptor, so that
// closing or replacing it can never touch a descriptor that curl (or anyone else) has reused.
struct Watch {
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  std::unique_ptr<asio::posix::stream_descriptor> copy;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t generation = 0;  // changes with every new copy; stale completions are ignored
  bool waiting_read = false;
  bool waiting_write = false;
  bool kick_pending = false;
};

// Keeps the io_context's live clients, so that destroying the io_context drops their transfers
// (and the references that keep them alive) instead of leaking them.
class Registry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(Client::Impl* key, std::weak_ptr<Client::Impl> impl) {
    std::lock_guard lock(mutex_);
    clients_[key] = std::move(impl);
  }
  void remove(Client::Impl* key) {
    std::lock_guard lock(mutex_);
    clients_.erase(key);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::map<Client::Impl*, std::weak_ptr<Client::Impl>> clients_;
};

}  // namespace

// All curl calls and all state below run on `strand_`, except construction, destruction and
// the registry's shutdown, which no handler runs beside.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Registry& registry) : io_(io), registry_(&registry), strand_(io.get_executor()) {
    timer_.emplace(io);
  }
  ~Impl() {
    if (registry_ != nullptr) registry_->remove(this);
    close();
  }

  Result<void> init() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return fail(std::string(kBuilderError));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
  }

  void post(Request request, Completion done) {
    asio::post(*strand_, [self = shared_from_this(), request = std::move(request), done = std::move(done)]() mutable {
      self->start(std::move(request), std::move(done));
    });
  }

  // The io_context is going away: drop everything, completions included.
  void shut_down() {
    registry_ = nullptr;
    close();
    strand_.reset();
    keep_alive_.reset();
  }

 private:
  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Impl*>(userp)->on_socket(fd, what);
    return 0;
  }
  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    static_cast<Impl*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  void close() {
    closing_ = true;
    if (multi_ != nullptr) {
      for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
      transfers_.clear();
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    watches_.clear();
    timer_.reset();
  }

  void start(Request request, Completion done) {
    if (closing_) return;
    auto transfer = std::make_unique<Transfer>(std::move(request), std::move(done));
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      deliver(std::move(transfer->done), fail(error_for_url(kBuilderError, transfer->request.url)));
      return;
    }
    transfer->easy.reset(easy);
    configure(*transfer);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      deliver(std::move(transfer->done), fail(error_for_url(kBuilderError, transfer->request.url)));
      return;
    }
    transfers_.emplace(easy, std::move(transfer));
    keep_alive_ = shared_from_this();
    after_curl();
  }

  static void configure(Transfer& transfer) {
    CURL* easy = transfer.easy.get();
    const Request& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);

    bool post = request.method == "POST";
    if (post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    } else if (request.method != "GET") {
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
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    for (const Header& header : request.headers) {
      add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (!has_header(request, "Accept")) add("Accept:");
    if (!has_header(request, "Content-Type")) add("Content-Type:");
    if (!has_header(request, "Expect")) add("Expect:");
    transfer.headers.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  }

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
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait(asio::bind_executor(*strand_, [weak = weak_from_this()](const asio::error_code& error) {
      if (error == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void action(curl_socket_t fd, int mask) {
    if (closing_) return;
    int running = 0;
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
      auto node = transfers_.extract(easy);
      curl_multi_remove_handle(multi_, easy);
      if (!node.empty()) finish(*node.mapped(), code);
    }
    sync_watches();
    if (transfers_.empty()) keep_alive_.reset();
  }

  void finish(Transfer& transfer, CURLcode code) {
    CURL* easy = transfer.easy.get();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string& url = transfer.request.url;
    const std::string what = transfer.request.method + " " + url;

    if (code == CURLE_OK) {
      log::debug(kLogTarget, what + ": " + std::to_string(status));
      deliver(std::move(transfer.done), Response{static_cast<int>(status), std::move(transfer.body), std::nullopt});
      return;
    }
    std::string reason = transfer.error[0] != '\0' ? transfer.error.data() : curl_easy_strerror(code);
    log::debug(kLogTarget, what + ": " + reason);
    if (code == CURLE_TOO_MANY_REDIRECTS || (status >= 300 && status <= 399)) {
      deliver(std::move(transfer.done), fail(error_for_url(kRedirectError, url)));
    } else if (status > 0) {
      deliver(std::move(transfer.done),
              Response{static_cast<int>(status), std::move(transfer.body), error_for_url(kBodyError, url)});
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      deliver(std::move(transfer.done), fail(error_for_url(kBuilderError, url)));
    } else {
      deliver(std::move(transfer.done), fail(error_for_url(kSendError, url)));
    }
  }

  void deliver(Completion done, Result<Response> result) {
    asio::post(io_, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  void sync_watches() {
    for (auto& [fd, watch] : watches_) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) {
        watch.copy.reset();
        continue;
      }
      if (!watch.copy || info.st_dev != watch.device || info.st_ino != watch.inode) {
        watch.copy.reset();
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
          log::warn(kLogTarget, "cannot watch a socket: dup failed");
          continue;
        }
        asio::error_code error;
        auto descriptor = std::make_unique<asio::posix::stream_descriptor>(io_);
        descriptor->assign(copy, error);
        if (error) {
          ::close(copy);
          log::warn(kLogTarget, "cannot watch a socket: " + error.message());
          continue;
        }
        watch.copy = std::move(descriptor);
        watch.device = info.st_dev;
        watch.inode = info.st_ino;
        watch.generation = ++generations_;
        watch.waiting_read = watch.waiting_write = watch.kick_pending = false;
      }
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
    if (watch.kick_pending || ::poll(&probe, 1, 0) <= 0) return;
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
          if (!error && !(watch.want & wanted)) return;
          self->action(fd, error ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        }));
  }

  asio::io_context& io_;
  Registry* registry_;
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::map<curl_socket_t, Watch> watches_;
  std::uint64_t generations_ = 0;
  std::shared_ptr<Impl> keep_alive_;  // set while transfers run, so a dropped Client finishes them
};

namespace {

void Registry::shutdown() {
  std::vector<std::shared_ptr<Client::Impl>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, weak] : clients_) {
      if (auto impl = weak.lock()) live.push_back(std::move(impl));
    }
    clients_.clear();
  }
  for (auto& impl : live) impl->shut_down();
}

}  // namespace

Result<Client> Client::create(asio::io_context& io) {
  global_init();
  auto& registry = asio::use_service<Registry>(static_cast<asio::execution_context&>(io));
  auto impl = std::make_shared<Impl>(io, registry);
  Result<void> ready = impl->init();
  if (!ready) return fail(ready.error());
  registry.add(impl.get(), impl);
  return Client(std::move(impl));
}

void Client::send(Request request, Completion done) const { impl_->post(std::move(request), std::move(done)); }

}  // namespace tavlin_shell::http
