/*
 * Decodes UTF-8 by hand: decode_utf8 reads one character from the front using lead-byte ranges and
 * a narrowed range for the second byte, and the other functions build on it. decode_last_utf8
 * tries suffixes of one to four bytes. is_valid_utf8 and make_valid_utf8 walk the text character
 * by character after an all-ASCII shortcut, and trim strips white space from each end until it
 * meets an ill-formed or non-space character.
 */
#include "tavlin_base/utf8.hpp"

namespace tavlin_base {
namespace {

bool is_ascii(std::string_view text) {
  // No early exit: the loop vectorises.
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms and fall to the invalid case, as
  // do 0xF5 and above.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
    // Example: after 0xE0 the second byte must be 0xA0..0xBF; a lower one would encode a value
    // that fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A short text or a bad continuation reports the i bytes taken so far as the length, the
    // ill-formed start that make_valid_utf8 replaces as one unit.
    if (i >= text.size()) return {0, i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return {0, i, false};
    // Example: 0xC3 then 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (byte & 0x3F);
  }
  return {code, length, true};
}

Utf8Char decode_last_utf8(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const Utf8Char c = decode_utf8(text.substr(text.size() - length));
    // The decoded length must equal the suffix length, or the suffix begins with a shorter
    // character followed by stray bytes.
    if (c.valid && c.length == length) return c;
    const auto lead = static_cast<unsigned char>(text[text.size() - length]);
    if ((lead & 0xC0) != 0x80) break;  // not a continuation byte: no longer sequence can end here
  }
  return {};
}

bool is_valid_utf8(std::string_view text) {
  if (is_ascii(text)) return true;
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Most text is ASCII: take it as it is.
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    out.append(c.valid ? text.substr(0, c.length) : kReplacement);
    text.remove_prefix(c.length);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  for (;;) {
    const Utf8Char c = decode_utf8(text);
    if (!c.valid || !is_white_space(c.code)) break;
    text.remove_prefix(c.length);
  }
  for (;;) {
    const Utf8Char c = decode_last_utf8(text);
    if (!c.valid || !is_white_space(c.code)) break;
    text.remove_suffix(c.length);
  }
  return text;
}

}  // namespace tavlin_base
