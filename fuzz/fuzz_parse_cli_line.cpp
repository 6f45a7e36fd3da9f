// Any byte string as one client output line.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tavlin_desktop_core/cli_event.hpp"
#include "tavlin_desktop_core/text.hpp"

namespace tdc = tavlin_desktop_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto event = tdc::parse_cli_line(line);
  if (!event) return 0;
  if (const auto* ready = std::get_if<tdc::CliEvent::Ready>(&event->value)) {
    (void)tdc::compact_json(*ready);
  } else if (const auto* error = std::get_if<tdc::CliEvent::Error>(&event->value)) {
    (void)tdc::compact_json(*error);
  } else if (std::get<tdc::CliEvent::Other>(event->value).line != tdc::trim(line)) {
    __builtin_trap();  // an other line must be the trimmed input, byte for byte
  }
  return 0;
}
