/*
 * Builds the file side of logging on the front. LogFile appends whole lines to one file under its
 * own mutex and restarts the file when a line would pass the size limit. Logging::start creates
 * the directory, opens the file, sets the target limits, registers the file as a sink and raises
 * the maximum to trace. page_log checks the page's arguments, maps its level numbering onto the
 * front's and writes without filtering. File failures after start go to stderr with a raw write,
 * because the front's lock is held while a sink runs.
 */
#include "tavlin_shell/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace tavlin_shell::log {
namespace {

// O_APPEND puts every write at the current end of the file, O_CLOEXEC keeps the descriptor out of
// child processes, and a new file gets mode 0644; callers test valid() and read errno on failure.
tavlin_base::Fd open_append(const std::filesystem::path& path) {
  return tavlin_base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Logging must not log about itself (the front's lock is held): failures go to stderr only.
void report(const std::filesystem::path& path, std::string_view what, int error) {
  std::string text = "failed to " + std::string(what) + " log file " + path.string() + ": " +
                     errno_text(error) + "\n";
  // A raw write bypasses stdio buffering; its result is discarded because no further channel is
  // left to report on.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

constexpr std::string_view kCommand = "log";

// Every argument error has the shape "invalid args `<key>` for command `log`: <reason>".
tavlin_base::Error invalid(std::string_view key, std::string_view reason) {
  return tavlin_base::fail("invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) +
              "`: " + std::string(reason));
}

// e.g. missing("message") gives "invalid args `message` for command `log`: command log missing
// required key message".
tavlin_base::Error missing(std::string_view key) {
  return invalid(key, "command " + std::string(kCommand) + " missing required key " +
                          std::string(key));
}

// Describes a rejected value for the error text. Float is tested before number because a float is
// also a number: 4.5 gives "floating point `4.5`" and "4" gives string "4" in quotes; null,
// objects and arrays give only the type name.
std::string found(const Json& value) {
  if (value.is_string()) return "string \"" + value.get<std::string>() + "\"";
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_number()) return "integer `" + value.dump() + "`";
  if (value.is_boolean()) return "boolean `" + value.dump() + "`";
  return std::string(value.type_name());
}

}  // namespace

LogFile::LogFile(Opened, std::filesystem::path path, std::uint64_t limit, tavlin_base::Fd fd)
    : path_(std::move(path)), limit_(limit), fd_(std::move(fd)) {}

// A file at or above the limit is removed before opening, so with the default limit 9,999,999
// bytes are kept and 10,000,000 start afresh. When stat fails because there is no file yet, the
// open creates it.
tavlin_base::Result<std::unique_ptr<LogFile>> LogFile::open(std::filesystem::path path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= limit &&
      ::unlink(path.c_str()) != 0)
    return tavlin_base::fail("failed to remove log file " + path.string() + ": " + errno_text(errno));
  tavlin_base::Fd fd = open_append(path);
  if (!fd.valid()) return tavlin_base::fail("failed to open log file " + path.string() + ": " + errno_text(errno));
  return std::make_unique<LogFile>(Opened{}, std::move(path), limit, std::move(fd));
}

// The descriptor is closed before the unlink, and a file already gone counts as deleted. On any
// failure fd_ stays invalid, and the next append reopens the path.
bool LogFile::begin_afresh() {
  fd_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    report(path_, "delete", errno);
    return false;
  }
  fd_ = open_append(path_);
  if (!fd_.valid()) report(path_, "create", errno);
  return fd_.valid();
}

// The line and its feed are built before the lock and written with one write_all, so concurrent
// appends never interleave. The size comes from fstat on the open descriptor, not from the path.
void LogFile::append(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes += line;
  bytes += '\n';

  std::lock_guard lock(mutex_);
  if (!fd_.valid()) {
    fd_ = open_append(path_);
    if (!fd_.valid()) return report(path_, "open", errno);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return report(path_, "inspect", errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The test uses the size before the write: a non-empty file of 9,999,956 bytes plus a 44-byte
  // line makes exactly 10,000,000 and fits, while one byte more restarts the file. An empty file
  // takes any line whole, even one longer than the limit. If the restart fails, the line is
  // dropped.
  if (size > 0 && size + bytes.size() > limit_ && !begin_afresh()) return;
  if (int error = tavlin_base::write_all(fd_.get(), bytes); error != 0) report(path_, "write to", error);
}

Logging::Logging(Started, std::unique_ptr<LogFile> file, int sink) : file_(std::move(file)), sink_(sink) {}

// The sink holds a raw pointer to file_, and members are destroyed after this body, so removing
// the sink first means no sink call can reach a destroyed LogFile.
Logging::~Logging() { remove_sink(sink_); }

tavlin_base::Result<std::unique_ptr<Logging>> Logging::start(const std::filesystem::path& log_dir,
                                                std::string_view package_name) {
  std::error_code error;
  std::filesystem::create_directories(log_dir, error);
  if (error)
    return tavlin_base::fail("failed to create log directory " + log_dir.string() + ": " + error.message());
  // replace_extension swaps an extension the name already has: "Tavlin" becomes "Tavlin.log", and
  // "a.b" would become "a.log".
  std::filesystem::path path = log_dir / std::string(package_name);
  path.replace_extension("log");
  auto file = LogFile::open(std::move(path));
  if (!file) return tavlin_base::fail(file.error());

  // The limits are set before the sink is added, and they stay in the front after this Logging is
  // destroyed.
  set_target_limit("tavlin_shell::http", Level::Warn);
  set_target_limit("tavlin_shell::gtk", Level::Info);
  set_target_limit("gtk", Level::Info);
  set_target_limit("webkit", Level::Info);
  // Stays valid while this Logging owns the LogFile, which the destructor enforces by removing the
  // sink first.
  LogFile* target = file->get();
  int sink = add_sink([target](std::string_view line) { target->append(line); });
  set_max_level(Level::Trace);
  return std::make_unique<Logging>(Started{}, std::move(*file), sink);
}

tavlin_base::Result<Json> page_log(const Json& args) {
  // A non-object, such as an array or null, is reported as a missing level, since level is the
  // first key checked.
  if (!args.is_object()) return missing("level");

  auto level_it = args.find("level");
  if (level_it == args.end()) return missing("level");
  const Json& level_value = *level_it;
  // Only integer JSON numbers pass; 4.5 and "4" are rejected as a wrong type, not a wrong value.
  if (!level_value.is_number_integer())
    return invalid("level", "invalid type: " + found(level_value) + ", expected u16");
  auto number = level_value.get<std::int64_t>();
  if (number < 1 || number > 5)
    return invalid("level", "invalid value: integer `" + std::to_string(number) +
                                "`, expected one of `1`, `2`, `3`, `4`, `5`");
  // The page numbers levels 1 trace .. 5 error; the front numbers them 1 error .. 5 trace.
  auto level = static_cast<Level>(6 - number);

  auto message_it = args.find("message");
  if (message_it == args.end()) return missing("message");
  if (!message_it->is_string())
    return invalid("message", "invalid type: " + found(*message_it) + ", expected a string");

  std::string target = "webview";
  // A null location counts as absent. Location "a\nb" gives target "webview:a\nb", which is
  // escaped when the line is formatted.
  if (auto location = args.find("location"); location != args.end() && !location->is_null()) {
    if (!location->is_string())
      return invalid("location", "invalid type: " + found(*location) + ", expected a string");
    target += ':';
    target += location->get<std::string>();
  }

  // Bypasses the maximum and the limits, so page records are written even when the maximum is
  // lowered.
  write_unfiltered(level, target, message_it->get<std::string>());
  return Json(nullptr);
}

}  // namespace tavlin_shell::log
