#pragma once
// UTF-8 decoding for every reader of outside text. Pure functions, safe on any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavlin_base {

struct Utf8Char {
  char32_t code = 0;
  // Bytes taken: the whole sequence when valid; else its longest start that could still begin a
  // well-formed sequence, at least 1 (nothing only for empty text).
  std::size_t length = 0;
  bool valid = false;
};

// The character that `text` starts with: no overlong forms, surrogates or values past U+10FFFF.
Utf8Char decode_utf8(std::string_view text);

// The well-formed sequence that `text` ends with; not valid when it ends with none.
Utf8Char decode_last_utf8(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed sequence (its longest start that could begin a well-formed one,
// else one byte) replaced by one U+FFFD.
std::string make_valid_utf8(std::string_view text);

// Removes at both ends every character with the Unicode White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000);
// inner characters stay. Bytes that are not valid UTF-8 are never removed. The result views `text`.
std::string_view trim(std::string_view text);

}  // namespace tavlin_base
