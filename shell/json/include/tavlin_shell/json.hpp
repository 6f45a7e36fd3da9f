#pragma once
// Payloads exchanged with the page keep their keys in the order they were written.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlin_shell {
using Json = nlohmann::ordered_json;

// How deep a value from outside may nest (arrays and objects; the outermost counts as one).
// Parsing and destroying a value need no stack, but copying, comparing and writing it recurse
// once per level: this bound keeps them far from the end of any thread's stack. The same bound
// as the readers of the account service's replies.
inline constexpr std::size_t max_json_depth = 128;

// Whether `value` has more than `limit` levels of arrays and objects. No recursion.
inline bool nested_deeper_than(const Json& value, std::size_t limit = max_json_depth) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth == limit) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// Parses one JSON value. Discarded when the text is not JSON; `too_deep` tells whether that was
// because it nests deeper than max_json_depth, which is found without building the deep part.
inline Json parse_json_within_depth(std::string_view text, bool& too_deep) {
  too_deep = false;
  Json parsed = Json::parse(
      text,
      [&too_deep](int depth, Json::parse_event_t event, Json&) {
        bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= max_json_depth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return parsed;
}

}  // namespace tavlin_shell
