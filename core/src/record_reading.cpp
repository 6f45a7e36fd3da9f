/*
 * Parses a reply body into a JsonNode tree while pruning it to a ValueShape, then offers readers
 * that check that tree field by field. parse_reply_body feeds nlohmann's SAX parser into
 * NodeBuilder, which builds only the members a Record shape declares and refuses containers where
 * a Text or List shape forbids them. Scalar types are not checked at that stage. The caller then
 * passes the tree to read_record_fields, read_text or read_optional_text, which enforce types,
 * required fields, duplicates and lengths, and turn each mismatch into a failed Result carrying a
 * message.
 */
#include "tavlin_desktop_core/record_reading.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavlin_desktop_core {
namespace {

// The shape for values nothing constrains. Object members under a non-Record shape get it, as do
// array elements under a shape that is neither Record nor List, so those values are built in full.
constexpr ValueShape kAny{ValueShape::Kind::Any, {}, nullptr};

// Builds a JsonNode tree of what `shape` reads from the parser's events, without recursion; open
// containers are always the last element of their parent, so the pointers on the stack stay
// valid. Skipped values are only counted, for their nesting.
class NodeBuilder {
 public:
  using Json = nlohmann::json;

  // Only a pointer is kept, so the shape tree must outlive the builder.
  explicit NodeBuilder(const ValueShape& shape) : root_shape_(&shape) {}

  bool null() { return scalar(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node;
    node.kind = JsonNode::Kind::Boolean;
    node.boolean = value;
    return scalar(std::move(node));
  }
  // The parser gives signed integers only for numbers written with a minus, "-0" included.
  bool number_integer(Json::number_integer_t value) {
    JsonNode node;
    node.kind = JsonNode::Kind::Integer;
    node.integer = value;
    return scalar(std::move(node));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    JsonNode node;
    node.kind = JsonNode::Kind::Unsigned;
    node.unsigned_integer = value;
    return scalar(std::move(node));
  }
  // The number's raw text is ignored; only the parsed double is kept.
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    JsonNode node;
    node.kind = JsonNode::Kind::Float;
    node.floating = value;
    return scalar(std::move(node));
  }
  // The parser hands over a mutable string, so it is moved into the node rather than copied.
  bool string(Json::string_t& value) {
    JsonNode node;
    node.kind = JsonNode::Kind::String;
    node.text = std::move(value);
    return scalar(std::move(node));
  }
  // Returning false from any callback stops sax_parse, which then reports failure; the message
  // stored here tells why.
  bool binary(Json::binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  // Under a Record shape, an undeclared key builds no member and sets skip_next_, so the next
  // callback drops its value, whether scalar or container. A declared key, or any key under
  // another shape, gets an empty member that next_slot fills. A repeated key gets a member of its
  // own each time, and read_record_fields later rejects it as a duplicate.
  bool key(Json::string_t& key) {
    if (skipping_ > 0) return true;
    Frame& frame = stack_.back();
    const ValueShape* shape = &kAny;
    if (frame.shape->kind == ValueShape::Kind::Record) {
      const auto& fields = frame.shape->fields;
      const auto field = std::find_if(fields.begin(), fields.end(), [&](const FieldShape& f) { return f.name == key; });
      if (field == fields.end()) {
        skip_next_ = true;
        return true;
      }
      shape = field->value;
    }
    frame.node->members.push_back(JsonMember{std::move(key), JsonNode{}});
    frame.member = shape;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  // The library's own message becomes the error text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail_with(error.what());
  }

  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // One open container that is being built: where it lives and the shape it is read with.
  struct Frame {
    JsonNode* node;
    const ValueShape* shape;
    const ValueShape* member = nullptr;  // an object's: the shape of its last member's value
  };

  // Scalars are stored whatever their shape says. A number where text is expected, for example, is
  // left for the readers to reject.
  bool scalar(JsonNode node) {
    if (skipping_ > 0) return true;
    if (std::exchange(skip_next_, false)) return true;
    JsonNode* slot = nullptr;
    const ValueShape* shape = nullptr;
    if (!next_slot(slot, shape)) return false;
    *slot = std::move(node);
    return true;
  }
  // Skipped containers count toward the depth limit too, so a value that key() drops cannot nest
  // deeper than a built one.
  bool open(JsonNode::Kind kind) {
    if (stack_.size() + skipping_ >= max_reply_depth) return fail_with("nested too deeply");
    if (skipping_ > 0 || std::exchange(skip_next_, false)) {
      ++skipping_;
      return true;
    }
    JsonNode* slot = nullptr;
    const ValueShape* shape = nullptr;
    if (!next_slot(slot, shape)) return false;
    // These checks run before any child is built. A Record shape accepts both objects and arrays;
    // an array under it is read by position.
    if (shape->kind == ValueShape::Kind::Text) return fail_with("expected a string");
    if (shape->kind == ValueShape::Kind::List && kind == JsonNode::Kind::Object) {
      return fail_with("expected a sequence");
    }
    slot->kind = kind;
    stack_.push_back(Frame{slot, shape});
    return true;
  }
  // Skipped containers are closed first, because any open skipped one lies deeper than every built
  // frame: no frame is pushed while skipping_ is above zero.
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      stack_.pop_back();
    }
    return true;
  }
  // The slot the next value goes to, and the shape it is read with.
  bool next_slot(JsonNode*& slot, const ValueShape*& shape) {
    if (stack_.empty()) {
      slot = &root_;
      shape = root_shape_;
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.node->kind == JsonNode::Kind::Object) {
      slot = &parent.node->members.back().value;
      shape = parent.member;
      return true;
    }
    switch (parent.shape->kind) {
      case ValueShape::Kind::Record: {
        const std::size_t index = parent.node->items.size();
        if (index >= parent.shape->fields.size()) return fail_with("more elements than the record has fields");
        shape = parent.shape->fields[index].value;
        break;
      }
      case ValueShape::Kind::List: shape = parent.shape->element; break;
      default: shape = &kAny; break;
    }
    slot = &parent.node->items.emplace_back();
    return true;
  }
  bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }

  const ValueShape* root_shape_;
  JsonNode root_;
  std::vector<Frame> stack_;
  std::size_t skipping_ = 0;  // open containers of a skipped value
  bool skip_next_ = false;    // the value after an undeclared key is skipped
  std::string error_;
};

// Names node kinds the way the error messages spell them, calling signed and unsigned integers
// both "integer". The return after the switch covers values outside the enumerators.
std::string_view kind_name(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Boolean: return "boolean";
    case JsonNode::Kind::Integer:
    case JsonNode::Kind::Unsigned: return "integer";
    case JsonNode::Kind::Float: return "floating point";
    case JsonNode::Kind::String: return "string";
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "null";
}

}  // namespace

tavlin_base::Result<JsonNode> parse_reply_body(std::string_view body, const ValueShape& shape) {
  // The parser takes a NUL for the end of its input and skips a byte-order mark; neither is JSON
  // text, and what follows a NUL would never be checked.
  if (body.find('\0') != std::string_view::npos) return tavlin_base::fail("a NUL byte is not JSON text");
  if (body.starts_with("\xEF\xBB\xBF")) return tavlin_base::fail("a byte-order mark is not JSON whitespace");
  // The builder is bound to `shape`, which decides which members exist in the tree.
  NodeBuilder builder(shape);
  // Strict: after the value only JSON whitespace may follow.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                 nlohmann::json::input_format_t::json, true)) {
    // Every false return from the builder first stores a message, so error() always says why
    // parsing stopped.
    return tavlin_base::fail(builder.error());
  }
  return std::move(builder.root());
}

// Accepts a record written as an object or as an array. In object form, keys are matched by name
// and unknown ones are ignored. Each declared field reaches read_field at most once, and the first
// `required` fields must appear, so required fields have to come first in `fields`. In array form,
// elements are passed by position, and their count must lie between min_elements and the number of
// fields. The first failing read_field result is returned unchanged.
tavlin_base::Result<void> read_record_fields(
    const JsonNode& node, const RecordShape& shape,
    const std::function<tavlin_base::Result<void>(std::size_t index, const JsonNode& value)>& read_field) {
  const auto& fields = shape.fields;
  if (node.kind == JsonNode::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : node.members) {
      const auto it = std::find(fields.begin(), fields.end(), key);
      if (it == fields.end()) continue;
      const auto index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) return tavlin_base::fail("duplicate field `" + key + "`");
      seen[index] = true;
      if (tavlin_base::Result<void> r = read_field(index, value); !r) return r;
    }
    // With a required count of 1 and fields name, slug, plan, {"slug": null} fails with missing
    // field `name`.
    for (std::size_t i = 0; i < shape.required; ++i) {
      if (!seen[i]) return tavlin_base::fail("missing field `" + std::string(fields[i]) + "`");
    }
    return {};
  }
  if (node.kind == JsonNode::Kind::Array) {
    const std::size_t size = node.items.size();
    // With one to three elements allowed, [] fails with invalid length 0, while ["a"] passes.
    if (size < shape.min_elements || size > fields.size()) {
      return tavlin_base::fail("invalid length " + std::to_string(size) + " for struct " +
                  std::string(shape.name));
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (tavlin_base::Result<void> r = read_field(i, node.items[i]); !r) return r;
    }
    return {};
  }
  return tavlin_base::fail("invalid type: " + std::string(kind_name(node)) + ", expected struct " +
              std::string(shape.name));
}

// Returns a copy of the text; the node is left unchanged.
tavlin_base::Result<std::string> read_text(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) {
    return tavlin_base::fail("invalid type: " + std::string(kind_name(node)) + ", expected a string");
  }
  return node.text;
}

// A null becomes an empty optional; any other non-string fails with read_text's message.
tavlin_base::Result<std::optional<std::string>> read_optional_text(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<std::string>{};
  tavlin_base::Result<std::string> text = read_text(node);
  if (!text) return tavlin_base::fail(text.error());
  return std::optional<std::string>{std::move(text).value()};
}

}  // namespace tavlin_desktop_core
