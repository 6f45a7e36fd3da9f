#pragma once
// Peers that misbehave below HTTP, for the client's fault tests. Each listens on 127.0.0.1 (port
// chosen by the OS) from construction to destruction.
#include <atomic>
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

}  // namespace tavlin_test
