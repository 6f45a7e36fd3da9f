// Any JSON text as the arguments of a start_tunnel call.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavlin_desktop_core/tunnel_config.hpp"

namespace tdc = tavlin_desktop_core;

// Any JSON input must either read as a config or fail with the command prefix. A config that reads
// must give 3 arguments for TCP, or 5, 7 or 9 for HTTP, ending in --json.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions off, invalid text yields a discarded value, and such inputs end here.
  const auto args = nlohmann::ordered_json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  const auto config = tdc::read_config_arg("start_tunnel", "config", args);
  if (!config) {
    if (!config.error().starts_with("invalid args `config` for command `start_tunnel`: ")) {
      __builtin_trap();
    }
    return 0;
  }
  const auto cli = config->to_cli_args();
  if (cli.size() != 3 && cli.size() != 5 && cli.size() != 7 && cli.size() != 9) __builtin_trap();
  if (cli.back() != "--json") __builtin_trap();
  return 0;
}
