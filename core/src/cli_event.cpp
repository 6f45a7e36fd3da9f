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

}  // namespace

std::string string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  return optional_string_field(value, key).value_or(std::string{});
}

std::optional<CliEvent> parse_cli_line(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return std::nullopt;
  // Without exceptions: a line that is not exactly one JSON value comes back discarded.
  const nlohmann::json parsed = nlohmann::json::parse(trimmed, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;

  std::optional<std::string> status;
  if (parsed.is_object()) status = optional_string_field(parsed, "status");
  if (status == "ready") {
    return CliEvent{CliEvent::Ready{string_field(parsed, "url"), string_field(parsed, "host"),
                                    string_field(parsed, "target"),
                                    optional_string_field(parsed, "inspector")}};
  }
  if (status == "error") {
    auto message = optional_string_field(parsed, "message");
    if (!message) message = string_field(parsed, "code");
    return CliEvent{CliEvent::Error{std::move(*message)}};
  }
  return CliEvent{CliEvent::Other{std::string(trimmed)}};
}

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
