#pragma once
// Peers that misbehave below HTTP, for the client's fault tests. Each listens on 127.0.0.1 (port
// chosen by the OS) from construction to destruction.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tavlin_test {

// Completes TCP handshakes (the kernel does, up to the backlog) and never reads or answers: a
// service that hung. With a backlog of 0 and fill() called, further connections never complete.
// Holds one descriptor, whatever the number of connections.
class SilentPeer {
 public:
  explicit SilentPeer(int backlog = 4096);
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string base_url() const;
  // Takes up the accept queue with a connection of its own.
  void fill();

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Answers the first request on each connection with 200 and an empty JSON object, keeping the
// connection open; a further request on the same connection is read and then the connection is
// reset, as by a peer that dropped an idle connection just as it was reused.
class ResettingPeer {
 public:
  ResettingPeer();
  ~ResettingPeer();
  ResettingPeer(const ResettingPeer&) = delete;
  ResettingPeer& operator=(const ResettingPeer&) = delete;

  std::string base_url() const;
  // Requests received in full so far, the reset ones included.
  int requests() const { return requests_; }

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A service that is alive but never done: answers each request with `prompt` at once, then
// `drip` one byte every `interval` (headers, a body or chunks too slow to finish), then closes.
// Paths given to answer_at_once get their whole reply at once instead, on the same port.
class DrippingPeer {
 public:
  DrippingPeer(std::string prompt, std::string drip, std::chrono::milliseconds interval);
  ~DrippingPeer();
  DrippingPeer(const DrippingPeer&) = delete;
  DrippingPeer& operator=(const DrippingPeer&) = delete;

  std::string base_url() const;
  // `reply` is the whole response, status line to body.
  void answer_at_once(std::string path, std::string reply);
  // Connections that are being dripped to.
  int dripping() const { return dripping_; }

 private:
  void serve();

  const std::string prompt_;
  const std::string drip_;
  const std::chrono::milliseconds interval_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> at_once_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dripping_{0};
  std::thread thread_;
};

}  // namespace tavlin_test
