/*
 * Holds the process-wide logging state behind one mutex: the sink list, the per-target limits, the
 * next sink id and the standard-output switch. The maximum level is kept apart in an atomic, so
 * the cheapest check needs no lock. A write first compares its level with the maximum, then under
 * the lock checks the target limits, formats the line with a UTC stamp and escaped text, and hands
 * it to standard output and then to each sink in order of registration. Sinks run under that lock,
 * so lines of different threads never interleave, and a sink that logged would deadlock.
 */
#include "tavlin_shell/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace tavlin_shell::log {
namespace {

// Every member is read or changed only under `mutex`.
struct Front {
  std::mutex mutex;
  std::vector<std::pair<int, Sink>> sinks;
  std::map<std::string, Level, std::less<>> limits;
  int next_id = 1;
  bool to_stdout = true;
};

// A function-local static, so the front is constructed once on first use, with its initialisation
// serialised by the language's rules for local statics.
Front& front() {
  static Front instance;
  return instance;
}

// Kept outside the front so the maximum check in write and enabled runs before the lock is taken;
// a dropped record costs one atomic load. It starts at Trace, so everything passes until it is
// lowered.
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};

// Error is 1 and Trace 5, so a larger number is more verbose and is cut off by a smaller limit. A
// prefix matches the exact target or the target followed by "::": "tavlin_shell::http::transport"
// matches "tavlin_shell::http", but "tavlin_shell::httpd" does not. Every matching prefix is
// checked, so where nested limits overlap the strictest one wins.
bool below_target_limit(Front& f, Level level, std::string_view target) {
  for (const auto& [prefix, limit] : f.limits) {
    // The size test guarantees at least two bytes after the prefix, so substr really compares a
    // full "::" and a target equal to the bare prefix plus one byte never matches.
    bool matches = target == prefix ||
                   (target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
                    target.substr(prefix.size(), 2) == "::");
    if (matches && static_cast<int>(level) > static_cast<int>(limit)) return true;
  }
  return false;
}

// Runs under the front's lock. Only standard output gets the line feed appended here; sinks
// receive the bare line.
void emit_line(Front& f, const std::string& line) {
  if (f.to_stdout) {
    std::string with_end = line + "\n";
    // Flushing after every line puts the record on standard output before write returns.
    bool written = std::fwrite(with_end.data(), 1, with_end.size(), stdout) == with_end.size();
    if (std::fflush(stdout) != 0 || !written) {
      // Reported, never passed to the caller; the stream is reset so later lines try again.
      std::clearerr(stdout);
      std::fputs("failed to write log line to standard output\n", stderr);
    }
  }
  for (auto& [id, sink] : f.sinks) sink(line);
}

// Appends `text` with every control character escaped ("\\n", "\\r", "\\t", else "\\u{hex}"):
// C0 and DEL, the C1 range, and the Unicode line and paragraph separators, so that no value can
// break a record into lines of its own. Everything else, invalid bytes too, passes as written.
void append_escaped(std::string& out, std::string_view text) {
  auto code = [&out](unsigned value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", value);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Reads k bytes ahead and gives 0 past the end, so a multi-byte sequence cut off at the end
    // never matches and its bytes pass as written.
    auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      code(byte);
    } else if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      code(next(1));
      i += 1;
    } else if (byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      code(0x2000 + next(2) - 0x80);
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumerators, such as one cast from an out-of-range
  // integer; it prints as TRACE.
  return "TRACE";
}

std::optional<Level> parse_level(std::string_view text) {
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  if (text == "info") return Level::Info;
  if (text == "debug") return Level::Debug;
  if (text == "trace") return Level::Trace;
  return std::nullopt;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }

void set_target_limit(std::string target_prefix, Level level) {
  auto& f = front();
  std::lock_guard lock(f.mutex);
  f.limits[std::move(target_prefix)] = level;
}

// Applies the same two checks as write without formatting anything; limits or the maximum may
// change before a later write.
bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load()) return false;
  auto& f = front();
  std::lock_guard lock(f.mutex);
  return !below_target_limit(f, level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > g_max_level.load()) return;
  auto& f = front();
  std::lock_guard lock(f.mutex);
  if (below_target_limit(f, level, target)) return;
  emit_line(f, format_line(level, target, message));
}

// Skips the maximum and the target limits but still takes the lock, so page records stay whole
// lines among the others.
void write_unfiltered(Level level, std::string_view target, std::string_view message) {
  auto& f = front();
  std::lock_guard lock(f.mutex);
  emit_line(f, format_line(level, target, message));
}

// Touches no shared state and takes no lock; gmtime_r is the reentrant form, so formatting can run
// on any thread.
std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line = stamp;
  line += '[';
  append_escaped(line, target);
  line += "][";
  line += level_name(level);
  line += "] ";
  append_escaped(line, message);
  return line;
}

// Ids start at 1 and only grow, so a removed id is never handed out again, and removing an unknown
// id finds nothing.
int add_sink(Sink sink) {
  auto& f = front();
  std::lock_guard lock(f.mutex);
  int id = f.next_id++;
  f.sinks.emplace_back(id, std::move(sink));
  return id;
}

// Because removal takes the same lock as emitting, once this returns the sink is not running and
// will not be called again.
void remove_sink(int id) {
  auto& f = front();
  std::lock_guard lock(f.mutex);
  std::erase_if(f.sinks, [id](const auto& entry) { return entry.first == id; });
}

void set_stdout_enabled(bool enabled) {
  auto& f = front();
  std::lock_guard lock(f.mutex);
  f.to_stdout = enabled;
}

}  // namespace tavlin_shell::log
