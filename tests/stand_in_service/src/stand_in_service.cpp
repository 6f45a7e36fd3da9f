#include "tavlin_test/stand_in_service.hpp"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavlin_test {
namespace {

// One thread per connection, all joined at shutdown: a pool would let a few requests that are
// never answered block every later one.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // Each task starts its thread at once. The thread is kept, not detached, so shutdown can join
  // it.
  void enqueue(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock and joining outside it keeps a concurrent enqueue from blocking
      // while connections finish.
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Status defaults to 200 and the delay to 0, and an absent content_type keeps the Reply's own
// default. A body that is not a string is sent as its JSON text, e.g. {"body":{"a":1}} sends
// {"a":1}. A header value that is not a string makes get throw.
Reply reply_from_json(const nlohmann::json& value) {
  if (!value.is_object()) throw std::invalid_argument("a reply must be an object");
  Reply reply;
  reply.status = value.value("status", 200);
  if (auto body = value.find("body"); body != value.end()) {
    reply.body = body->is_string() ? body->get<std::string>() : body->dump();
  }
  reply.content_type = value.value("content_type", reply.content_type);
  if (auto headers = value.find("headers"); headers != value.end()) {
    for (const auto& [name, header] : headers->items()) reply.headers.emplace_back(name, header.get<std::string>());
  }
  reply.delay = std::chrono::milliseconds(value.value("delay_ms", 0));
  reply.never_answer = value.value("never_answer", false);
  return reply;
}

}  // namespace

const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing the sizes first makes strncasecmp cover whole names, so "Host" does not match
    // "Hostname". The first match wins, and nullptr means absent.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

struct StandInService::State {
  httplib::Server server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, or the service stops
  bool stopping = false;
  struct Endpoint {
    std::vector<Reply> replies;
    // Counts replies served so far. Past the end, the last reply repeats.
    std::size_t next = 0;
  };
  std::map<std::string, Endpoint> endpoints;  // "METHOD PATH"
  std::vector<ReceivedRequest> received;
  std::function<void(const ReceivedRequest&)> observer;

  void handle(const httplib::Request& request, httplib::Response& response) {
    ReceivedRequest record{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) {
      // httplib files the connection's addresses among the headers; the client never sent them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      record.headers.emplace_back(name, value);
    }
    // An endpoint that is not scripted, or is scripted with an empty list, answers 404.
    Reply reply = Reply(404).type("text/plain");
    std::function<void(const ReceivedRequest&)> notify;
    {
      std::lock_guard lock(mutex);
      received.push_back(record);
      // The observer is copied under the lock and called after it, so a callback may call back
      // into the service without deadlocking.
      notify = observer;
      auto found = endpoints.find(request.method + " " + request.path);
      if (found != endpoints.end() && !found->second.replies.empty()) {
        Endpoint& endpoint = found->second;
        // The min clamps the index: replies [A, B] give A, B, B, B… while next keeps rising.
        reply = endpoint.replies[std::min(endpoint.next, endpoint.replies.size() - 1)];
        ++endpoint.next;
      }
    }
    // Wakes wait_for_requests now that received has grown.
    changed.notify_all();
    if (notify) notify(record);
    {
      std::unique_lock lock(mutex);
      if (reply.never_answer) {
        // Waits on changed so that stop releases the thread. The predicate ignores wake-ups caused
        // by other requests.
        changed.wait(lock, [this] { return stopping; });
      } else if (reply.delay.count() > 0) {
        changed.wait_for(lock, reply.delay, [this] { return stopping; });
      }
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, reply.content_type);
  }
};

// The handler captures State by reference. The shared_ptr keeps its address fixed for the server's
// lifetime.
StandInService::StandInService() : state_(std::make_shared<State>()) {
  State& state = *state_;
  // httplib takes ownership of the queue it is given.
  state.server.new_task_queue = [] { return std::make_unique<ThreadPerConnection>().release(); };
  // An idle keep-alive connection holds its thread, and shutdown joins every thread, so a short
  // timeout keeps stop from waiting long.
  state.server.set_keep_alive_timeout(1);
  state.server.set_tcp_nodelay(true);
  auto handler = [&state](const httplib::Request& request, httplib::Response& response) {
    state.handle(request, response);
  };
  state.server.Get(".*", handler);
  state.server.Post(".*", handler);
  state.server.Put(".*", handler);
  state.server.Patch(".*", handler);
  state.server.Delete(".*", handler);
  int listening = -1;
  // The callback runs during bind_to_any_port and records the listening socket so its backlog can
  // be raised afterwards.
  state.server.set_socket_options([&listening](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = fd;
  });
  state.port = state.server.bind_to_any_port("127.0.0.1");
  if (state.port <= 0) throw std::runtime_error("stand-in service: cannot listen on 127.0.0.1");
  // httplib listens with a backlog of 5; tests open hundreds of connections at once, and a full
  // accept queue would stall them for seconds of SYN retransmits.
  ::listen(listening, SOMAXCONN);
  state.listener = std::thread([&state] { state.server.listen_after_bind(); });
  while (!state.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInService::~StandInService() { stop(); }

// stopping is set and broadcast before server.stop, because shutting the task queue joins
// connection threads that may be blocked in handle. The joinable check keeps a second call, such
// as the one from the destructor, from joining twice.
void StandInService::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

int StandInService::port() const { return state_->port; }

std::string StandInService::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void StandInService::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  // Replaces the endpoint's list and restarts it at its first reply.
  state_->endpoints[method + " " + path] = State::Endpoint{std::move(replies), 0};
}

// Example: {"GET /a": [{"status":500},{"body":"ok"}], "POST /b": {"never_answer":true}}. A value
// that is not an array is a single reply. The key splits at its first blank. Endpoints scripted
// before a throw stay scripted.
void StandInService::script_json(const nlohmann::json& script) {
  if (!script.is_object()) throw std::invalid_argument("a script must be an object");
  for (const auto& [endpoint, replies] : script.items()) {
    auto blank = endpoint.find(' ');
    if (blank == std::string::npos) throw std::invalid_argument("an endpoint is \"METHOD PATH\": " + endpoint);
    std::vector<Reply> list;
    if (replies.is_array()) {
      for (const auto& reply : replies) list.push_back(reply_from_json(reply));
    } else {
      list.push_back(reply_from_json(replies));
    }
    this->script(endpoint.substr(0, blank), endpoint.substr(blank + 1), std::move(list));
  }
}

std::vector<ReceivedRequest> StandInService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<ReceivedRequest> StandInService::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<ReceivedRequest> out;
  for (const auto& request : state_->received) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

bool StandInService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts every request recorded so far, including ones that arrived before the call. Returns
  // false if fewer than count have arrived when the timeout ends.
  return state_->changed.wait_for(lock, timeout, [this, count] { return state_->received.size() >= count; });
}

// The observer is called on connection threads, outside the mutex.
void StandInService::on_request(std::function<void(const ReceivedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

}  // namespace tavlin_test
