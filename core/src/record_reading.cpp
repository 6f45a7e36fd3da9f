#include "tavlin_desktop_core/record_reading.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavlin_desktop_core {
namespace {

// Builds a JsonNode tree from the parser's events without recursion; open containers are always
// the last element of their parent, so the pointers on the stack stay valid.
class NodeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node;
    node.kind = JsonNode::Kind::Boolean;
    node.boolean = value;
    return put(std::move(node));
  }
  // The parser gives signed integers only for numbers written with a minus, "-0" included.
  bool number_integer(Json::number_integer_t value) {
    JsonNode node;
    node.kind = JsonNode::Kind::Integer;
    node.integer = value;
    return put(std::move(node));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    JsonNode node;
    node.kind = JsonNode::Kind::Unsigned;
    node.unsigned_integer = value;
    return put(std::move(node));
  }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    JsonNode node;
    node.kind = JsonNode::Kind::Float;
    node.floating = value;
    return put(std::move(node));
  }
  bool string(Json::string_t& value) {
    JsonNode node;
    node.kind = JsonNode::Kind::String;
    node.text = std::move(value);
    return put(std::move(node));
  }
  bool binary(Json::binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(Json::string_t& key) {
    stack_.back()->members.push_back(JsonMember{std::move(key), JsonNode{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail_with(error.what());
  }

  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The slot the next value goes to.
  JsonNode& slot() {
    if (stack_.empty()) return root_;
    JsonNode& parent = *stack_.back();
    if (parent.kind == JsonNode::Kind::Array) return parent.items.emplace_back();
    return parent.members.back().value;
  }
  bool put(JsonNode node) {
    slot() = std::move(node);
    return true;
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= max_reply_depth) return fail_with("nested too deeply");
    JsonNode& node = slot();
    node.kind = kind;
    stack_.push_back(&node);
    return true;
  }
  bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string error_;
};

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

Result<JsonNode> parse_reply_body(std::string_view body) {
  // The parser takes a NUL for the end of its input and skips a byte-order mark; neither is JSON
  // text, and what follows a NUL would never be checked.
  if (body.find('\0') != std::string_view::npos) return fail("a NUL byte is not JSON text");
  if (body.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not JSON whitespace");
  NodeBuilder builder;
  // Strict: after the value only JSON whitespace may follow.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                 nlohmann::json::input_format_t::json, true)) {
    return fail(builder.error());
  }
  return std::move(builder.root());
}

Result<void> read_record_fields(
    const JsonNode& node, const RecordShape& shape,
    const std::function<Result<void>(std::size_t index, const JsonNode& value)>& read_field) {
  const auto& fields = shape.fields;
  if (node.kind == JsonNode::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : node.members) {
      const auto it = std::find(fields.begin(), fields.end(), key);
      if (it == fields.end()) continue;
      const auto index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) return fail("duplicate field `" + key + "`");
      seen[index] = true;
      if (Result<void> r = read_field(index, value); !r) return r;
    }
    for (std::size_t i = 0; i < shape.required; ++i) {
      if (!seen[i]) return fail("missing field `" + std::string(fields[i]) + "`");
    }
    return {};
  }
  if (node.kind == JsonNode::Kind::Array) {
    const std::size_t size = node.items.size();
    if (size < shape.min_elements || size > fields.size()) {
      return fail("invalid length " + std::to_string(size) + " for struct " +
                  std::string(shape.name));
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (Result<void> r = read_field(i, node.items[i]); !r) return r;
    }
    return {};
  }
  return fail("invalid type: " + std::string(kind_name(node)) + ", expected struct " +
              std::string(shape.name));
}

Result<std::string> read_text(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) {
    return fail("invalid type: " + std::string(kind_name(node)) + ", expected a string");
  }
  return node.text;
}

Result<std::optional<std::string>> read_optional_text(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<std::string>{};
  Result<std::string> text = read_text(node);
  if (!text) return fail(text.error());
  return std::optional<std::string>{std::move(text).value()};
}

}  // namespace tavlin_desktop_core
