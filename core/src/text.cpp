/*
 * Formats values for messages and output. format_float writes a double in plain decimal notation,
 * describe_value names a JSON value's kind and quotes its scalar value, and compact_json
 * serialises a value on one line. describe_value relies on format_float for floats and walks
 * strings one code point at a time with decode_utf8.
 */
#include "tavlin_desktop_core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tavlin_desktop_core {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out in plain decimal notation.
  char buf[64];
  // The buffer is far larger than any double's scientific form, so to_chars cannot run out of
  // room.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars refuses a leading plus, so that sign is stepped over; a minus is read as part of
  // the exponent.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string out;
  // A negative zero keeps its sign and comes out as -0.0.
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // For example, 1234.5 gives 1.2345e+03, digits 12345 and point 4, so the third branch writes
  // 1234.5. 0.001 gives 1e-03 and point -2, so the first branch writes 0.001. 100 gives 1e+02 and
  // point 3, so the second branch writes 100.0.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value is described as null, the same as a real null.
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      std::string out = "string \"";
      std::string_view rest = text;
      while (!rest.empty()) {
        const tavlin_base::Utf8Char d = tavlin_base::decode_utf8(rest);
        const std::size_t len = d.valid ? d.length : 1;
        const char32_t c = d.code;
        if (!d.valid) {
          out += rest[0];
        } else if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == 0) {
          out += "\\0";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(rest.substr(0, len));
        }
        rest.remove_prefix(len);
      }
      out += '"';
      return out;
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string compact_json(const nlohmann::ordered_json& value) {
  // No indentation and no ASCII escaping are used, and invalid UTF-8 in strings is replaced with
  // U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavlin_desktop_core
