#include "tavlin_test/raw_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavlin_test {
namespace {

// Gives the loopback address in network byte order; a port of 0 lets bind pick a free port.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Binds to port 0, then reads the assigned port back with getsockname into the out parameter; on
// any failure the socket is closed and an exception thrown.
int listen_on_loopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

std::string url_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The length of the first whole request in `buffer`, or 0 while it is incomplete.
std::size_t whole_request(const std::string& buffer) {
  // Framing covers headers plus an optional body: 18 is the length of "\r\nContent-Length: ", and
  // the header counts only with that exact capitalisation and only if it comes before the blank
  // line. With no such header the body is taken as empty.
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  std::size_t length = buffer.find("\r\nContent-Length: ");
  if (length != std::string::npos && length < end) body = std::stoul(buffer.substr(length + 18));
  // With the blank line at index 100 and Content-Length 5, the request needs 100 + 4 + 5 = 109
  // bytes; until the buffer holds that many, 0 is returned.
  return buffer.size() >= end + 4 + body ? end + 4 + body : 0;
}

}  // namespace

// Nothing ever accepts, so the kernel completes handshakes into the queue until the backlog is
// full.
SilentPeer::SilentPeer(int backlog) { listener_ = listen_on_loopback(backlog, port_); }

SilentPeer::~SilentPeer() {
  // filler_ is set only once fill has been called.
  if (filler_ >= 0) ::close(filler_);
  ::close(listener_);
}

std::string SilentPeer::base_url() const { return url_of(port_); }

void SilentPeer::fill() {
  // Connecting to its own listener puts one completed connection in the accept queue; a failed
  // connect throws and leaves the descriptor in filler_ for the destructor to close.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port_);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("raw peer: cannot fill the accept queue");
  }
}

ResettingPeer::ResettingPeer() {
  listener_ = listen_on_loopback(16, port_);
  // Started only after the listener exists, since serve polls listener_ from its first pass.
  thread_ = std::thread([this] { serve(); });
}

ResettingPeer::~ResettingPeer() {
  // serve sees the flag within one 20 ms poll timeout, so the join is short.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ResettingPeer::base_url() const { return url_of(port_); }

void ResettingPeer::serve() {
  struct Connection {
    std::string buffer;
    bool answered = false;
  };
  std::map<int, Connection> connections;
  // With reset true, a zero linger makes close send a reset instead of an orderly close; erasing
  // here is safe because the caller iterates the watched copy, not the map.
  auto drop = [&connections](int fd, bool reset) {
    if (reset) {
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    connections.erase(fd);
  };
  while (!stopping_) {
    // Index 0 is always the listener; the connections follow in map order.
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const auto& [fd, connection] : connections) watched.push_back({fd, POLLIN, 0});
    // The 20 ms timeout bounds how long a stop request waits; a timeout or poll error just
    // restarts the pass.
    if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
    if (watched[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Default-inserts an empty buffer that has not been answered yet.
      if (fd >= 0) connections[fd];
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      int fd = watched[i].fd;
      std::array<char, 4096> chunk{};
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      // 0 means the client closed and a negative value means a read error; either way the
      // connection is closed normally, without a reset.
      if (got <= 0) {
        drop(fd, false);
        continue;
      }
      Connection& connection = connections[fd];
      connection.buffer.append(chunk.data(), static_cast<std::size_t>(got));
      std::size_t length = whole_request(connection.buffer);
      if (length == 0) continue;
      // Counted before the answered check, so requests that end in a reset are counted too.
      ++requests_;
      if (connection.answered) {
        drop(fd, true);
        continue;
      }
      // Only the first request is removed; bytes after it stay buffered and count as a second
      // request once they form a whole one.
      connection.buffer.erase(0, length);
      connection.answered = true;
      static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      // The write result is ignored, and a short write is not retried.
      [[maybe_unused]] ssize_t written = ::write(fd, kReply.data(), kReply.size());
    }
  }
  // Connections still open when stopping are closed normally.
  for (const auto& [fd, connection] : connections) ::close(fd);
}

DrippingPeer::DrippingPeer(std::string prompt, std::string drip, std::chrono::milliseconds interval)
    : prompt_(std::move(prompt)), drip_(std::move(drip)), interval_(interval) {
  listener_ = listen_on_loopback(64, port_);
  thread_ = std::thread([this] { serve(); });
}

DrippingPeer::~DrippingPeer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string DrippingPeer::base_url() const { return url_of(port_); }

// Locked because serve reads at_once_ on its own thread.
void DrippingPeer::answer_at_once(std::string path, std::string reply) {
  std::lock_guard lock(mutex_);
  at_once_[std::move(path)] = std::move(reply);
}

void DrippingPeer::serve() {
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::string buffer;
    bool dripping = false;
    std::size_t sent = 0;  // bytes of drip_ written
    Clock::time_point next;
  };
  std::map<int, Connection> connections;
  // dripping_ is decremented only for connections that were counted when they began dripping.
  auto drop = [&](int fd) {
    if (connections[fd].dripping) --dripping_;
    ::close(fd);
    connections.erase(fd);
  };
  // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; a partial send
  // also counts as a failure.
  auto send = [](int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  while (!stopping_) {
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const auto& [fd, connection] : connections) watched.push_back({fd, POLLIN, 0});
    ::poll(watched.data(), watched.size(), 10);
    if (watched[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections[fd];
    }
    // Connections to close are collected and closed after each loop, so the map is never changed
    // while the second loop iterates it.
    std::vector<int> gone;
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      int fd = watched[i].fd;
      std::array<char, 4096> chunk{};
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got <= 0) {
        gone.push_back(fd);
        continue;
      }
      Connection& connection = connections[fd];
      // Once dripping starts, further input is read and thrown away so that poll does not keep
      // reporting it.
      if (connection.dripping) continue;
      connection.buffer.append(chunk.data(), static_cast<std::size_t>(got));
      std::size_t length = whole_request(connection.buffer);
      if (length == 0) continue;
      // The path is the text between the first two spaces of the request line, query included:
      // "GET /a?b=1 HTTP/1.1" gives "/a?b=1", and at_once_ is matched against that exact string.
      std::string line = connection.buffer.substr(0, connection.buffer.find("\r\n"));
      std::size_t start = line.find(' ') + 1;
      std::string path = line.substr(start, line.find(' ', start) - start);
      connection.buffer.erase(0, length);
      // The reply is copied under the lock and sent after it is released.
      std::optional<std::string> whole;
      {
        std::lock_guard lock(mutex_);
        if (auto it = at_once_.find(path); it != at_once_.end()) whole = it->second;
      }
      if (whole) {
        // After an immediate reply the connection stays open and is not dripping, so a further
        // request on it is served the same way.
        if (!send(fd, *whole)) gone.push_back(fd);
        continue;
      }
      if (!send(fd, prompt_)) {
        gone.push_back(fd);
        continue;
      }
      // The first drip byte is due one interval after the prompt.
      connection.dripping = true;
      ++dripping_;
      connection.next = Clock::now() + interval_;
    }
    for (int fd : gone) drop(fd);
    gone.clear();
    const Clock::time_point now = Clock::now();
    for (auto& [fd, connection] : connections) {
      if (!connection.dripping || now < connection.next) continue;
      // With drip "abc" and a 100 ms interval, the bytes go out at about 100, 200 and 300 ms, and
      // the connection is closed at about 400 ms. An empty drip closes the connection at its first
      // due time.
      if (connection.sent == drip_.size() || !send(fd, drip_.substr(connection.sent, 1))) {
        gone.push_back(fd);
        continue;
      }
      ++connection.sent;
      connection.next = now + interval_;
    }
    for (int fd : gone) drop(fd);
  }
  // Connections left open when stopping, dripping or not, are closed without adjusting dripping_.
  for (const auto& [fd, connection] : connections) ::close(fd);
}

}  // namespace tavlin_test
