#pragma once
// Text helpers shared by every reader and by the app. Pure functions, safe on any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavlin_desktop_core {

// Removes at both ends every character with the Unicode White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000);
// inner characters stay. Bytes that are not valid UTF-8 are never removed. The result views `text`.
std::string_view trim(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A floating point number in plain decimal notation (no exponent), the shortest form that reads
// back as the same value, with ".0" added to a whole value: 80.5 -> "80.5", 3.0 -> "3.0",
// 1e21 -> "1000000000000000000000.0". Infinities and NaN give "inf", "-inf" and "NaN".
std::string format_float(double value);

// The received kind of a JSON value as reading failures name it: "null", "boolean `true`",
// "integer `-5`", "floating point `80.5`", "string \"a\\\"b\"" (quotes, backslashes and control
// characters escaped), "sequence" for an array, "map" for an object.
std::string describe_value(const nlohmann::ordered_json& value);

// Compact JSON text (no blanks between tokens). Never throws: bytes that are not valid UTF-8
// inside strings are written as U+FFFD.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace tavlin_desktop_core
