#pragma once
// Test tool: a stand-in update server on 127.0.0.1 (port chosen by the OS), plus release keys,
// minisign signatures and tar.gz archives made the way a release is made.
//
// Threads: the server answers on its own threads; serve*/requests may be called from any thread.
// The server stops (and its threads are joined) when the object goes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tavlin_test {

class StandInUpdateServer {
 public:
  StandInUpdateServer();
  ~StandInUpdateServer();
  StandInUpdateServer(const StandInUpdateServer&) = delete;
  StandInUpdateServer& operator=(const StandInUpdateServer&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // Answers GET `path` with `body`. Paths not served answer 404.
  void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  // Announces the whole body's length but sends only its first `sent` bytes, then drops the connection.
  void serve_truncated(const std::string& path, std::string body, std::size_t sent);
  // Answers GET `prefix` + NAME with the file NAME in `dir`, read when it is asked for. Paths
  // given to serve* take precedence.
  void serve_directory(const std::string& prefix, std::filesystem::path dir);
  // How many requests `path` has had.
  int requests(const std::string& path) const;
  // Called on the server's threads with each request's path and answer status.
  void on_request(std::function<void(const std::string& path, int status)> observer);

 private:
  struct Reply {
    std::string body;
    std::string content_type;
    std::size_t sent;
  };
  std::optional<std::string> from_directory(const std::string& path) const;  // with mutex_ held

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> requests_;
  std::map<std::string, std::filesystem::path> directories_;
  std::function<void(const std::string&, int)> observer_;
};

// An Ed25519 key pair in minisign's formats, made with libsodium.
struct SigningKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static SigningKey generate();
  // The public-key file: comment line and key line.
  std::string public_key_file() const;
  // What the updater's settings hold: the base64 text of the public-key file.
  std::string settings_pubkey() const;
  // The .minisig file of `data` (pre-hashed "ED" form).
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:1700000000\tfile:update.tar.gz\thashed") const;
  // The .minisig file a release writes: its trusted comment names `version` and `target`
  // ("Tavlin 2.3.0 linux-x86_64"); the target is this build's unless given.
  std::string sign_release(std::string_view data, std::string_view version) const;
  std::string sign_release(std::string_view data, std::string_view version, std::string_view target) const;
};

std::string base64(std::string_view bytes);

struct ArchiveEntry {
  enum class Type { File, Directory, Symlink, Hardlink };
  std::string path;
  std::string content;  // a file's bytes, or a link's target (a hard link's: an archive path)
  unsigned mode = 0644;
  Type type = Type::File;
};
// A gzip-compressed tar archive of `entries`, in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

}  // namespace tavlin_test
