#pragma once
// The command-line client's standard-output lines (one JSON object per line) turned into events.
// Pure functions; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavlin_desktop_core {

struct CliEvent {
  // The tunnel is live. Missing or non-string url/host/target read as the empty text.
  struct Ready {
    std::string url;
    std::string host;
    std::string target;
    std::optional<std::string> inspector;
    bool operator==(const Ready&) const = default;
  };
  // The client reports a failure.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // Any other JSON line: the trimmed line, byte for byte as received.
  struct Other {
    std::string line;
    bool operator==(const Other&) const = default;
  };

  std::variant<Ready, Error, Other> value;
  bool operator==(const CliEvent&) const = default;
};

// One output line, with or without its terminator. None for a blank line or one that is not
// exactly one JSON value.
std::optional<CliEvent> parse_cli_line(std::string_view line);
// The same for a line the caller gives up (an rvalue std::string only): an other line keeps the
// line's own buffer instead of a copy.
template <class Line>
  requires std::is_same_v<Line, std::string>
std::optional<CliEvent> parse_cli_line(Line&& line);

// The value of `key` when `value` is an object whose key holds a string, else the empty text.
std::string string_field(const nlohmann::json& value, std::string_view key);

// JSON forms: {"kind":"ready","url":…,"host":…,"target":…,"inspector":…|null} and
// {"kind":"error","message":…}. Used as `nlohmann::ordered_json j = ready;` and with compact_json.
void to_json(nlohmann::ordered_json& out, const CliEvent::Ready& event);
void to_json(nlohmann::ordered_json& out, const CliEvent::Error& event);

}  // namespace tavlin_desktop_core
