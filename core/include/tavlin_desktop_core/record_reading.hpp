#pragma once
// Building blocks of the strict reply readers, for records read by the same rules elsewhere
// (object or array form, undeclared keys skipped, a repeated declared key is an error).
// Pure functions; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlin_base/result.hpp"

namespace tavlin_desktop_core {

struct JsonMember;

// A parsed JSON document that keeps every member of an object in received order, repeated keys
// included, and tells integers from floating point numbers. Owns all its texts.
struct JsonNode {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;          // Kind::Integer: written with a minus, "-0" included
  std::uint64_t unsigned_integer = 0;  // Kind::Unsigned
  double floating = 0.0;             // Kind::Float: a number with a fraction or exponent
  std::string text;                  // Kind::String
  std::vector<JsonNode> items;       // Kind::Array
  std::vector<JsonMember> members;   // Kind::Object
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Deepest nesting of arrays and objects a reply may have.
inline constexpr std::size_t max_reply_depth = 128;

struct ValueShape;

// A declared field of a record, and the shape of its value.
struct FieldShape {
  std::string_view name;
  const ValueShape* value = nullptr;
};

// What a reader looks at in a reply, so that the parser builds only that. A record's undeclared
// members are skipped unbuilt; a container where a text belongs, an object where a list belongs
// and a record array longer than its fields end the parse at once. Syntax and nesting are still
// checked inside what is skipped.
struct ValueShape {
  enum class Kind { Any, Text, Record, List };
  Kind kind = Kind::Any;
  std::span<const FieldShape> fields;  // Record, in declaration order: also the array form
  const ValueShape* element = nullptr;  // List
};

// Exactly one JSON value followed by nothing but JSON whitespace; empty text, a NUL byte anywhere
// and a leading byte-order mark fail. Without a shape, every value is built.
tavlin_base::Result<JsonNode> parse_reply_body(std::string_view body, const ValueShape& shape = ValueShape{});

// How a record is laid out: its field names in declaration order; the first `required` fields
// must be present in the object form; an array must hold at least `min_elements` and at most
// fields.size() elements.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::size_t required = 0;
  std::size_t min_elements = 0;
};

// Walks a record's fields: for an object, each declared member in received order (undeclared
// ones skipped; a declared key seen twice fails; a missing required field fails at the end); for
// an array, each element in order. `read_field(index, value)` reads one field into the caller's
// record; its first failure ends the walk. Any other kind of node fails.
tavlin_base::Result<void> read_record_fields(
    const JsonNode& node, const RecordShape& shape,
    const std::function<tavlin_base::Result<void>(std::size_t index, const JsonNode& value)>& read_field);

// Field readers: a text accepts only a string; an optional text also takes null as none.
tavlin_base::Result<std::string> read_text(const JsonNode& node);
tavlin_base::Result<std::optional<std::string>> read_optional_text(const JsonNode& node);

// A list accepts only an array, each element read by `read_element`.
template <class T, class ReadElement>
tavlin_base::Result<std::vector<T>> read_list(const JsonNode& node, ReadElement read_element) {
  if (node.kind != JsonNode::Kind::Array) return tavlin_base::fail("expected a sequence");
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const JsonNode& item : node.items) {
    tavlin_base::Result<T> element = read_element(item);
    if (!element) return tavlin_base::fail(element.error());
    out.push_back(std::move(element).value());
  }
  return out;
}

}  // namespace tavlin_desktop_core
