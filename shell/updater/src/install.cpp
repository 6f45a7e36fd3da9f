#include "install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <memory>
#include <set>
#include <system_error>

#include "tavlin_base/file.hpp"
#include "tavlin_shell/log.hpp"

namespace tavlin_shell::updater::detail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "tavlin_shell::updater";

std::string os_message(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Relative, and never climbing out: no "..", no empty name.
bool safe_relative(const fs::path& p) {
  if (p.empty() || p.is_absolute()) return false;
  for (const fs::path& part : p)
    if (part == "..") return false;
  return true;
}

// Whether the symlink member `link` (a safe relative path) pointing at `target` resolves inside the
// top-level folder that holds it.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty()) return false;
  fs::path resolved = (link.parent_path() / fs::path(target)).lexically_normal();
  if (fs::path(target).is_absolute() || !safe_relative(resolved) || link.parent_path().empty()) return false;
  return *resolved.begin() == *link.begin();
}

}  // namespace

std::string write_error(int error_number, const fs::path& where) {
  if (error_number == ENOSPC || error_number == EDQUOT)
    return "the disk is full: there is not enough space for the update in " + where.string();
  return "could not write the update in " + where.string() + ": " + os_message(error_number);
}

namespace {

// Opens and locks the directory `path` (not a link) for as long as the descriptor stays open.
tavlin_base::Fd lock_directory(const fs::path& path, bool wait) {
  tavlin_base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) return {};
  return fd;
}

// Removes the staging directories of this installation that no update holds any more: what a
// download or unpacking killed midway left behind. Only ours: the exact name pattern, a directory
// of this user, and unlocked.
void remove_stale_staging(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    tavlin_base::Fd lock = lock_directory(entry.path(), false);
    if (!lock.valid()) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    lock.reset();
    if (removed) log::warn(kLogTarget, "could not remove " + entry.path().string() + ": " + removed.message());
    else log::info(kLogTarget, "removed " + entry.path().string() + ", left by an update that did not finish");
  }
}

}  // namespace

tavlin_base::Result<Staging> Staging::create(const fs::path& install_dir) {
  fs::path dir = install_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  // Built by appending: GCC 12 at -O3 misreads `"." + std::string&&` as an overlapping copy.
  std::string prefix = ".";
  prefix += dir.filename().string();
  prefix += ".update-";
  remove_stale_staging(dir.parent_path(), prefix);
  std::string pattern = (dir.parent_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return tavlin_base::fail(write_error(errno, dir.parent_path()));
  tavlin_base::Fd lock = lock_directory(pattern, true);
  if (!lock.valid()) {
    int err = errno;
    ::rmdir(pattern.c_str());
    return tavlin_base::fail(write_error(err, dir.parent_path()));
  }
  return Staging(fs::path(pattern), std::move(lock));
}

Staging::~Staging() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) log::warn(kLogTarget, "could not remove " + path_.string() + ": " + ec.message());
}

tavlin_base::Result<ArchiveFile> ArchiveFile::create(fs::path path) {
  tavlin_base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return tavlin_base::fail(write_error(errno, path.parent_path()));
  return ArchiveFile(std::move(path), std::move(fd));
}

ArchiveFile::ArchiveFile(fs::path path, tavlin_base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {
  crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

tavlin_base::Result<void> ArchiveFile::write(std::string_view chunk) {
  crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  if (int error = tavlin_base::write_all(fd_.get(), chunk); error != 0)
    return tavlin_base::fail(write_error(error, path_.parent_path()));
  return {};
}

tavlin_base::Result<FileHash> ArchiveFile::finish() {
  // Delayed allocation can report a full disk only at close.
  if (int error = fd_.close(); error != 0) return tavlin_base::fail(write_error(error, path_.parent_path()));
  FileHash hash;
  crypto_generichash_final(&hash_, hash.data(), hash.size());
  return hash;
}

tavlin_base::Result<fs::path> unpack(const fs::path& archive_path, const fs::path& into, const std::string& executable) {
  std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
  if (!in || !out) return tavlin_base::fail("could not start unpacking the update");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  auto unreadable = [&](archive* a) {
    const char* why = archive_error_string(a);
    return tavlin_base::fail(std::string("the update archive could not be unpacked: ") + (why ? why : "unknown error"));
  };
  auto unwritable = [&](archive* a) {
    int err = archive_errno(a);
    if (err == ENOSPC || err == EDQUOT) return tavlin_base::fail(write_error(err, into));
    return unreadable(a);
  };

  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) return unreadable(in.get());
  std::set<fs::path> files;  // the regular files unpacked so far
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return unreadable(in.get());

    const char* name = archive_entry_pathname(entry);
    fs::path relative = fs::path(name ? name : "").lexically_normal();
    if (!safe_relative(relative) || relative == ".")
      return tavlin_base::fail(std::string("the update archive holds an unsafe path: ") + (name ? name : ""));
    mode_t type = archive_entry_filetype(entry);
    if (const char* link = archive_entry_hardlink(entry)) {
      // tar writes a file hard-linked to an earlier one as a link to that one's path. Only a file
      // this archive has already put in place may be its target, never anything outside it.
      fs::path target = fs::path(link).lexically_normal();
      if (!files.contains(target)) return tavlin_base::fail(std::string("the update archive holds an unsafe link: ") + link);
      archive_entry_copy_hardlink(entry, (into / target).c_str());
      files.insert(relative);
    } else if (type == AE_IFREG) {
      files.insert(relative);
    } else if (type == AE_IFLNK) {
      // A link may only point within the application's folder: one to /etc, or one that climbs
      // out, would make the installation reach files that did not come with it.
      const char* target = archive_entry_symlink(entry);
      if (!link_stays_inside(relative, target ? target : ""))
        return tavlin_base::fail("the update archive holds a link that leads out of its folder: " + relative.string() + " -> " +
                    (target ? target : ""));
    } else if (type != AE_IFDIR) {
      return tavlin_base::fail("the update archive holds an entry that is not a file, folder or link: " + relative.string());
    }
    archive_entry_copy_pathname(entry, (into / relative).c_str());
    // Never install set-id bits from an archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return unwritable(out.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((status = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return unwritable(out.get());
    if (status != ARCHIVE_EOF) return unreadable(in.get());
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unwritable(out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return unwritable(out.get());

  // The archive must hold exactly the application directory.
  std::error_code ec;
  std::vector<fs::path> top;
  for (const fs::directory_entry& e : fs::directory_iterator(into, ec)) top.push_back(e.path());
  auto missing = tavlin_base::fail("the update archive does not hold the application: expected one folder with " +
                      executable + " in it");
  if (ec || top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0]))) return missing;
  fs::file_status exe = fs::symlink_status(top[0] / executable, ec);
  if (ec || !fs::is_regular_file(exe) || (exe.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return missing;
  // Without the marker the installed copy could never update itself again.
  if (!fs::is_regular_file(fs::symlink_status(top[0] / kSelfUpdateMarker, ec)))
    return tavlin_base::fail("the update archive does not hold the application: its folder has no " +
                std::string(kSelfUpdateMarker) + " file");
  return top[0];
}

namespace {

// The paths the marker of `dir` lists, each with the folders above it; nothing when it lists none.
std::set<fs::path> listed_in_marker(const fs::path& dir) {
  std::set<fs::path> own;
  // Far beyond the list of any release; what is not a small regular file lists nothing.
  std::istringstream marker(tavlin_base::read_regular_file(dir / kSelfUpdateMarker, 4 * 1024 * 1024).content.value_or(""));
  std::string line;
  constexpr std::string_view kPrefix = "file: ";
  while (std::getline(marker, line)) {
    if (!line.starts_with(kPrefix)) continue;
    fs::path path = fs::path(line.substr(kPrefix.size())).lexically_normal();
    if (!safe_relative(path)) continue;
    for (; !path.empty(); path = path.parent_path()) own.insert(path);
  }
  return own;
}

}  // namespace

tavlin_base::Result<void> check_only_application(const fs::path& installed, const std::optional<fs::path>& fresh) {
  std::set<fs::path> own = listed_in_marker(installed);
  if (own.empty() && !fresh) return {};
  own.insert(fs::path(kSelfUpdateMarker));
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(installed, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path relative = it->path().lexically_relative(installed);
    std::error_code missing;
    if (own.contains(relative) || (fresh && fs::exists(fs::symlink_status(*fresh / relative, missing)))) continue;
    return tavlin_base::fail("the application in " + installed.string() + " cannot update itself: its folder also holds " +
                relative.string() +
                ", which did not come with the application and which an update would delete; move it elsewhere, "
                "or install the new version by unpacking its archive yourself");
  }
  if (ec) return tavlin_base::fail("could not look through the application in " + installed.string() + ": " + ec.message());
  return {};
}

tavlin_base::Result<void> swap_in(const fs::path& fresh, const fs::path& installed) {
  {
    // The new files must be on disk before they become the installation.
    tavlin_base::Fd dir(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid() && ::syncfs(dir.get()) != 0) return tavlin_base::fail(write_error(errno, fresh.parent_path()));
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS)
    return tavlin_base::fail("could not put the update in place of " + installed.string() + ": " + os_message(errno));

  // No atomic exchange on this file system: move the old one aside, then the new one in.
  fs::path aside = fresh.parent_path() / "previous";
  if (::rename(installed.c_str(), aside.c_str()) != 0)
    return tavlin_base::fail("could not put the update in place of " + installed.string() + ": " + os_message(errno));
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    int err = errno;
    if (::rename(aside.c_str(), installed.c_str()) != 0)
      log::error(kLogTarget, "could not move " + aside.string() + " back to " + installed.string());
    return tavlin_base::fail("could not put the update in place of " + installed.string() + ": " + os_message(err));
  }
  return {};
}

}  // namespace tavlin_shell::updater::detail
