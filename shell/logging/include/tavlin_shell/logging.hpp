#pragma once
// The logging facility on top of the front in tavlin_shell/log.hpp: standard output plus the
// size-limited file <package name>.log in the log directory, the per-target limits, and the
// page's `plugin:log|log` command.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "tavlin_base/fd.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::log {

// Ten million bytes, not 10 MiB.
inline constexpr std::uint64_t kFileSizeLimit = 10'000'000;

// One log file with a single-file rotation rule: when a line would take a non-empty file past
// the limit, the file is deleted and begun afresh, and the line goes to the new file (a line is
// never split). Any thread may append; each append writes one whole line.
class LogFile {
 public:
  // Opens or creates `path` (its directory must exist); an existing file of `limit` bytes or
  // more is deleted and begun afresh.
  static tavlin_base::Result<std::unique_ptr<LogFile>> open(std::filesystem::path path,
                                               std::uint64_t limit = kFileSizeLimit);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `line` and a line feed. A failure is reported on standard error and the line is
  // lost; the caller never sees it.
  void append(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Opened {};  // only open() constructs

 public:
  LogFile(Opened, std::filesystem::path path, std::uint64_t limit, tavlin_base::Fd fd);

 private:
  bool begin_afresh();  // under mutex_

  std::filesystem::path path_;
  std::uint64_t limit_;
  std::mutex mutex_;
  tavlin_base::Fd fd_;  // none after a failed rotation; the next append tries again
};

// The started facility. Owned by the shell for the rest of the process; destroying it detaches
// the file (standard output stays the front's).
class Logging {
 public:
  // Creates `log_dir` with any missing parents, opens `<package_name>.log` in it, adds it as a
  // sink of the front, limits the HTTP targets ("tavlin_shell::http" and below) to warn and the
  // windowing ones ("tavlin_shell::gtk", "gtk", "webkit" and below) to info, and sets the
  // process-wide maximum level to trace. Main thread, once.
  static tavlin_base::Result<std::unique_ptr<Logging>> start(const std::filesystem::path& log_dir,
                                                std::string_view package_name);
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  const std::filesystem::path& file_path() const { return file_->path(); }

 private:
  struct Started {};  // only start() constructs

 public:
  Logging(Started, std::unique_ptr<LogFile> file, int sink);

 private:
  std::unique_ptr<LogFile> file_;
  int sink_;
};

// `plugin:log|log` from the page: `level` 1 trace .. 5 error, `message`, optional `location`
// (and `file`, `line`, `keyValues`, which do not appear in the line). Writes the record with
// target "webview" or "webview:<location>" whatever the maximum level; answers null.
// Any thread.
tavlin_base::Result<Json> page_log(const Json& args);

}  // namespace tavlin_shell::log
