#pragma once
// The process-wide logging front. Any thread may log; each record becomes one whole line on
// every sink (lines of different threads never mix). The logging facility (logging.hpp) adds the
// file sink, the per-target limits and the page command on top of this front.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin_shell::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// "error".."trace" (lower case, exact); anything else gives nothing.
std::optional<Level> parse_level(std::string_view text);

// Process-wide maximum level: a record above it is dropped before it reaches any sink.
void set_max_level(Level level);
Level max_level();

// Per-target limit: records of `target_prefix` and every target below it ("prefix::...")
// pass only at `level` and above. Set by the logging facility at start.
void set_target_limit(std::string target_prefix, Level level);

// Whether a record would be written: the maximum level and the target's limit admit it.
bool enabled(Level level, std::string_view target);

// Writes the record when `enabled` admits it.
void write(Level level, std::string_view target, std::string_view message);
// Writes the record without consulting the maximum level or target limits (the page's records).
void write_unfiltered(Level level, std::string_view target, std::string_view message);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without the line feed. Control
// characters and line separators in the target and the message are escaped ("\n", "\u{1b}"),
// so one record is always one line.
std::string format_line(Level level, std::string_view target, std::string_view message);

// A sink receives each formatted line (no line feed) under the front's lock, so it must not
// log itself. Returns an id for remove_sink.
using Sink = std::function<void(std::string_view line)>;
int add_sink(Sink sink);
void remove_sink(int id);

// Standard output is a sink from the start; tests and the harness may switch it off.
void set_stdout_enabled(bool enabled);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { write(Level::Trace, target, message); }

}  // namespace tavlin_shell::log
