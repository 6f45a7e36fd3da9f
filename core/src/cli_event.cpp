#include "tavlin_desktop_core/cli_event.hpp"

#include "tavlin_desktop_core/text.hpp"

namespace tavlin_desktop_core {
namespace {

std::optional<std::string> optional_string_field(const nlohmann::json& object,
                                                 std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keys of the top-level object that an event reads, each kept only while its value is a string.
enum Key { status, url, host, target, inspector, message, code, key_count, other_key = key_count };

// Reads one line as JSON without building a document: only the string values of the keys above,
// at the top level of an object, are kept; a later occurrence of a key replaces an earlier one.
class LineReader {
 public:
  using Json = nlohmann::json;

  std::optional<std::string> fields[key_count];

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return false; }
  bool string(Json::string_t& value) {
    if (depth_ == 1 && key_ != other_key) fields[key_] = std::move(value);
    return true;
  }
  bool start_object(std::size_t) {
    scalar();
    ++depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    if (depth_ != 1) return true;
    static constexpr std::string_view names[key_count] = {"status", "url",     "host", "target",
                                                          "inspector", "message", "code"};
    key_ = other_key;
    for (int k = 0; k < key_count; ++k) {
      if (name == names[k]) key_ = static_cast<Key>(k);
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return start_object(0); }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A value that is not a string: the key it belongs to no longer holds a string.
  bool scalar() {
    if (depth_ == 1 && key_ != other_key) fields[key_].reset();
    return true;
  }

  int depth_ = 0;
  Key key_ = other_key;
};

// The event for the string values read from an object (or none of them, for another value).
template <class OtherText>
CliEvent make_event(std::optional<std::string> (&f)[key_count], std::string_view trimmed, OtherText& other) {
  auto text = [](std::optional<std::string>& field) { return field ? std::move(*field) : std::string(); };
  if (f[status] == "ready") {
    std::optional<std::string> inspector_text;
    if (f[inspector]) inspector_text = text(f[inspector]);
    return CliEvent{CliEvent::Ready{text(f[url]), text(f[host]), text(f[target]), std::move(inspector_text)}};
  }
  if (f[status] == "error") {
    return CliEvent{CliEvent::Error{text(f[message] ? f[message] : f[code])}};
  }
  return CliEvent{CliEvent::Other{other(trimmed)}};
}

// The event for the trimmed line, or none; `other` gives an other line's text.
template <class OtherText>
std::optional<CliEvent> parse_trimmed(std::string_view trimmed, OtherText other) {
  if (trimmed.empty()) return std::nullopt;
  // Every JSON value starts with one of these; other lines (plain log text) are dropped early.
  if (std::string_view("{[\"-0123456789tfn").find(trimmed.front()) == std::string_view::npos) {
    return std::nullopt;
  }
  // The JSON reader takes a NUL for the end of its input and would not look past it; a NUL is
  // never valid in JSON text.
  if (trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  LineReader reader;
  if (!nlohmann::json::sax_parse(trimmed.begin(), trimmed.end(), &reader,
                                 nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  return make_event(reader.fields, trimmed, other);
}

}  // namespace

std::string string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  return optional_string_field(value, key).value_or(std::string{});
}

std::optional<CliEvent> parse_cli_line(std::string_view line) {
  return parse_trimmed(trim(line), [](std::string_view trimmed) { return std::string(trimmed); });
}

template <class Line>
  requires std::is_same_v<Line, std::string>
std::optional<CliEvent> parse_cli_line(Line&& line) {
  return parse_trimmed(trim(line), [&line](std::string_view trimmed) {
    const auto start = static_cast<std::size_t>(trimmed.data() - line.data());
    line.resize(start + trimmed.size());
    line.erase(0, start);
    return std::move(line);
  });
}

template std::optional<CliEvent> parse_cli_line<std::string>(std::string&& line);

void to_json(nlohmann::ordered_json& out, const CliEvent::Ready& event) {
  out = nlohmann::ordered_json::object();
  out["kind"] = "ready";
  out["url"] = event.url;
  out["host"] = event.host;
  out["target"] = event.target;
  out["inspector"] = event.inspector ? nlohmann::ordered_json(*event.inspector) : nullptr;
}

void to_json(nlohmann::ordered_json& out, const CliEvent::Error& event) {
  out = nlohmann::ordered_json::object();
  out["kind"] = "error";
  out["message"] = event.message;
}

}  // namespace tavlin_desktop_core
