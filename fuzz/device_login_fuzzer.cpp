// The device-login replies: reading never crashes, a body with a NUL byte is never read, and a
// start record written as the prompt's payload reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavlin_desktop_core/text.hpp"
#include "tunnel/device_login.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavlin_desktop_lib::tunnel;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto start = read_device_start(body);
  auto token = read_device_token(body);
  if (body.find('\0') != std::string_view::npos && (start || token)) __builtin_trap();
  if (start) {
    auto again = read_device_start(tavlin_desktop_core::compact_json(tavlin_shell::Json(*start)));
    if (!again || !(*again == *start)) __builtin_trap();
  }
  return 0;
}
