#pragma once
// Text helpers shared by every reader and by the app. Pure functions, safe on any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavlin_base/utf8.hpp"

namespace tavlin_desktop_core {

// The base's UTF-8 helpers, under this library's names.
using tavlin_base::is_valid_utf8;
using tavlin_base::trim;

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
