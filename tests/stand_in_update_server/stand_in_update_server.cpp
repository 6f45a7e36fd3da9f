/*
 * A loopback HTTP server that answers GETs from replies scripted per path or from files in mapped
 * directories, and can cut a body short. It also provides libsodium signing and tar.gz building
 * helpers for release tests. One handler takes mutex_ while it counts the request, picks a
 * scripted reply or a directory file, and tells the observer. It then sends the response outside
 * the lock. The listener runs on thread_ until the destructor stops and joins it. SigningKey
 * produces minisign-format key files and pre-hashed signatures, and make_tar_gz writes a gzip pax
 * tar into a string.
 */
#include "stand_in_update_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "tavlin_shell/updater.hpp"

namespace tavlin_test {

StandInUpdateServer::StandInUpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      ++requests_[request.path];
      auto it = replies_.find(request.path);
      std::optional<std::string> file;
      // Directories are read only when no reply is scripted, so serve* takes precedence.
      if (it == replies_.end()) file = from_directory(request.path);
      if (it == replies_.end() && !file) {
        response.status = 404;
        response.set_content("not found", "text/plain");
        // The observer runs with mutex_ held, so it must not call requests, serve* or on_request.
        if (observer_) observer_(request.path, 404);
        return;
      }
      if (file) {
        reply = Reply{std::move(*file), "application/octet-stream", 0};
        // Setting sent to the full size makes a file always go out whole.
        reply.sent = reply.body.size();
      } else {
        reply = it->second;
      }
      if (observer_) observer_(request.path, 200);
    }
    // serve sets sent to the body size, and a serve_truncated sent beyond the size also lands
    // here, so both send the body whole.
    if (reply.sent >= reply.body.size()) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    std::size_t sent = reply.sent;
    // Content-Length announces the full size, but only the first sent bytes go out. Example: with
    // a 1000-byte body and sent 400, the first call writes 400 bytes, and the next call at offset
    // 400 returns false, dropping the connection with 600 bytes owed. The shared body outlives the
    // handler.
    response.set_content_provider(body->size(), reply.content_type,
                                  [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset >= sent) return false;  // drops the connection
                                    sink.write(body->data() + offset, sent - offset);
                                    return true;
                                  });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in update server: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that already runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInUpdateServer::~StandInUpdateServer() {
  server_->stop();
  thread_.join();
}

std::string StandInUpdateServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void StandInUpdateServer::serve(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  std::size_t size = body.size();
  // sent equal to the size marks a complete reply.
  replies_[path] = Reply{std::move(body), std::move(content_type), size};
}

void StandInUpdateServer::serve_truncated(const std::string& path, std::string body, std::size_t sent) {
  std::lock_guard lock(mutex_);
  replies_[path] = Reply{std::move(body), "application/octet-stream", sent};
}

void StandInUpdateServer::serve_directory(const std::string& prefix, std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  directories_[prefix] = std::move(dir);
}

void StandInUpdateServer::on_request(std::function<void(const std::string&, int)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::optional<std::string> StandInUpdateServer::from_directory(const std::string& path) const {
  // Prefixes are tried in map order. A prefix whose file is missing or unreadable falls through to
  // the next one.
  for (const auto& [prefix, dir] : directories_) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::string name = path.substr(prefix.size());
    // NAME must be a single component, so empty, nested and ".." names are skipped.
    if (name.empty() || name.find('/') != std::string::npos || name == "..") continue;
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) continue;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}

int StandInUpdateServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  // Counts every GET, including ones answered 404. A path never requested gives 0.
  return it == requests_.end() ? 0 : it->second;
}

std::string base64(std::string_view bytes) {
  // The encoded length includes the terminating NUL: 3 bytes give 4 characters plus the NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

namespace {
template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& bytes) {
  // Views the raw bytes as characters without copying.
  return {reinterpret_cast<const char*>(bytes.data()), N};
}
}  // namespace

SigningKey SigningKey::generate() {
  // libsodium must be initialised before any other call of it. The id is 8 random bytes.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.id.data(), key.id.size());
  return key;
}

std::string SigningKey::public_key_file() const {
  char id_text[17];
  // Prints the id as 16 uppercase hex digits, starting from id[7]. Each snprintf writes two digits
  // and a NUL, and the next one overwrites that NUL, leaving one at index 16.
  for (int i = 0; i < 8; ++i) std::snprintf(id_text + 2 * i, 3, "%02X", id[7 - i]);
  return "untrusted comment: minisign public key " + std::string(id_text) + "\n" +
         base64("Ed" + std::string(as_text(id)) + std::string(as_text(public_key))) + "\n";
}

// The settings hold both lines of the file, base64-encoded as one text.
std::string SigningKey::settings_pubkey() const { return base64(public_key_file()); }

std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment) const {
  std::array<std::uint8_t, 64> hash{};
  // A 64-byte crypto_generichash is BLAKE2b-512. Signing that hash rather than the data is the
  // form that "ED" marks.
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key.data());
  std::string global_message = std::string(as_text(signature)) + std::string(trusted_comment);
  std::array<std::uint8_t, 64> global{};
  // The global signature covers the signature bytes followed by the trusted comment, so any change
  // to the comment invalidates it.
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key.data());
  return "untrusted comment: signature from the test key\n" +
         base64("ED" + std::string(as_text(id)) + std::string(as_text(signature))) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + base64(as_text(global)) + "\n";
}

std::string SigningKey::sign_release(std::string_view data, std::string_view version) const {
  return sign_release(data, version, tavlin_shell::updater::build_target());
}

std::string SigningKey::sign_release(std::string_view data, std::string_view version, std::string_view target) const {
  return sign(data, "Tavlin " + std::string(version) + " " + std::string(target));
}

// Entries are written in the given order. Every compressed block is appended to out by the write
// callback.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // A fixed mtime makes the same entries give the same tar headers.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Type::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Type::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Type::Hardlink:
        // As GNU tar writes a file that is hard-linked to one before it.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        // A hard link carries the target path and size 0. Only File entries get data written after
        // their header.
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    archive_write_header(a.get(), entry.get());
    if (e.type == ArchiveEntry::Type::File) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing flushes the last compressed data and the gzip trailer. Until then out is incomplete.
  archive_write_close(a.get());
  return out;
}

}  // namespace tavlin_test
