// Any byte string as one client output line, checked against a reading of the same line through
// a whole JSON document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_desktop_core/cli_event.hpp"
#include "tavlin_desktop_core/text.hpp"

namespace tdc = tavlin_desktop_core;

namespace {

std::optional<tdc::CliEvent> through_document(std::string_view line) {
  const std::string_view trimmed = tdc::trim(line);
  // The document reader stops at a NUL as at the end of its input; a NUL is never JSON text.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  const auto value = nlohmann::json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  const bool status_is_string = value.is_object() && value.contains("status") &&
                                value["status"].is_string();
  const std::string status = tdc::string_field(value, "status");
  if (status_is_string && status == "ready") {
    std::optional<std::string> inspector;
    if (value.contains("inspector") && value["inspector"].is_string()) {
      inspector = value["inspector"].get<std::string>();
    }
    return tdc::CliEvent{tdc::CliEvent::Ready{tdc::string_field(value, "url"),
                                              tdc::string_field(value, "host"),
                                              tdc::string_field(value, "target"), inspector}};
  }
  if (status_is_string && status == "error") {
    const bool message_is_string = value.contains("message") && value["message"].is_string();
    return tdc::CliEvent{tdc::CliEvent::Error{
        tdc::string_field(value, message_is_string ? "message" : "code")}};
  }
  return tdc::CliEvent{tdc::CliEvent::Other{std::string(trimmed)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto event = tdc::parse_cli_line(line);
  if (event != through_document(line)) __builtin_trap();
  if (!event) return 0;
  if (const auto* ready = std::get_if<tdc::CliEvent::Ready>(&event->value)) {
    (void)tdc::compact_json(*ready);
  } else if (const auto* error = std::get_if<tdc::CliEvent::Error>(&event->value)) {
    (void)tdc::compact_json(*error);
  }
  return 0;
}
