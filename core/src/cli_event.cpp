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

// The common line: one flat object whose strings are plain printable ASCII (no escapes) and
// whose other values are short integers, booleans or null. Read in one pass with the values left
// in the line. False for anything else, valid or not: the general reader decides those.
class FlatReader {
 public:
  std::optional<std::string_view> fields[key_count];

  bool read(std::string_view text) {
    p_ = text.data();
    end_ = p_ + text.size();
    if (!take('{')) return false;
    space();
    if (take('}')) return p_ == end_;
    for (;;) {
      std::string_view name;
      if (!string(name)) return false;
      space();
      if (!take(':')) return false;
      space();
      const Key key = key_of(name);
      std::string_view value;
      if (p_ != end_ && *p_ == '"') {
        if (!string(value)) return false;
        if (key != other_key) fields[key] = value;
      } else {
        if (!scalar()) return false;
        if (key != other_key) fields[key].reset();
      }
      space();
      if (take('}')) return p_ == end_;
      if (!take(',')) return false;
      space();
    }
  }

 private:
  static Key key_of(std::string_view name) {
    static constexpr std::string_view names[key_count] = {"status", "url",     "host", "target",
                                                          "inspector", "message", "code"};
    for (int k = 0; k < key_count; ++k) {
      if (name == names[k]) return static_cast<Key>(k);
    }
    return other_key;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }

  // A literal, or a number whose integer part has at most 18 digits and whose exponent at most
  // two: always finite for the reader, which refuses an infinite one. What follows it is checked
  // by the caller.
  bool scalar() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
        p_ += word.size();
        return true;
      }
    }
    take('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else if (digits() > 18) {
      return false;
    }
    if (take('.') && digits() == 0) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      const std::ptrdiff_t exponent = digits();
      return exponent > 0 && exponent <= 2;
    }
    return true;
  }

  std::ptrdiff_t digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ - start;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// The event for the string values read from an object (or none of them, for another value).
template <class Field, class OtherText>
CliEvent make_event(Field (&f)[key_count], std::string_view trimmed, OtherText& other) {
  auto text = [](Field& field) { return field ? std::string(std::move(*field)) : std::string(); };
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
  if (FlatReader flat; flat.read(trimmed)) return make_event(flat.fields, trimmed, other);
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
