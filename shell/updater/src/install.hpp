#pragma once
// The disk side of an update: a staging directory beside the installation, the downloaded
// archive, unpacking, and the swap. Used by one update thread at a time.
#include <sodium.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavlin_base/fd.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/update_formats.hpp"

namespace tavlin_shell::updater::detail {

// The user-facing text for a failed write; a full disk is named as such.
std::string write_error(int error_number, const std::filesystem::path& where);

// A private directory beside the installation (same file system, so the swap is a rename),
// ".<name>.update-XXXXXX"; removed with its contents when the object goes. It stays locked
// (flock) while it lives, so that a later update can tell the staging directories that a killed
// process left behind, and removes them first.
class Staging {
 public:
  static tavlin_base::Result<Staging> create(const std::filesystem::path& install_dir);
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  const std::filesystem::path& path() const { return path_; }

 private:
  Staging(std::filesystem::path path, tavlin_base::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  tavlin_base::Fd lock_;  // the directory, open and locked
};

// The downloaded archive, hashed (BLAKE2b-512) as it is written.
class ArchiveFile {
 public:
  static tavlin_base::Result<ArchiveFile> create(std::filesystem::path path);
  ArchiveFile(ArchiveFile&& other) noexcept = default;
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  tavlin_base::Result<void> write(std::string_view chunk);
  // Closes the file; answers the hash of everything written.
  tavlin_base::Result<FileHash> finish();

 private:
  ArchiveFile(std::filesystem::path path, tavlin_base::Fd fd);
  std::filesystem::path path_;
  tavlin_base::Fd fd_;
  crypto_generichash_state hash_{};
};

// Unpacks the tar.gz `archive` into the empty directory `into` and answers the application
// directory it holds: its one top-level directory, which must contain the file `executable`.
tavlin_base::Result<std::filesystem::path> unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                                     const std::string& executable);

// A self-update replaces the whole application directory, so it must hold nothing but the
// application: what its marker lists ("file: PATH" lines, written by the release), the folders
// above those, and, once known, what the new version `fresh` holds. Fails naming the first entry
// that is none of these. Without a list and without `fresh` nothing can be told apart yet.
tavlin_base::Result<void> check_only_application(const std::filesystem::path& installed,
                                    const std::optional<std::filesystem::path>& fresh);

// Flushes `fresh` to disk and exchanges it with `installed` in one step where the file system
// allows it (two renames otherwise, undone on failure). On success the old installation is left
// in `fresh`'s parent directory; on failure `installed` is as it was.
tavlin_base::Result<void> swap_in(const std::filesystem::path& fresh, const std::filesystem::path& installed);

}  // namespace tavlin_shell::updater::detail
