// Any byte string as an account service reply body, read as each of the three replies and,
// when readable, written back as the page's answer. A body with a NUL byte or a leading
// byte-order mark is never readable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavlin_desktop_core/records.hpp"
#include "tavlin_desktop_core/text.hpp"

namespace tdc = tavlin_desktop_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool never_json = body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF");
  if (never_json && (tdc::read_me_response(body) || tdc::read_tunnels_response(body) ||
                     tdc::read_domains_response(body))) {
    __builtin_trap();
  }
  if (const auto me = tdc::read_me_response(body)) {
    // A written record reads back as the same record.
    const auto again = tdc::read_me_response(tdc::compact_json(*me));
    if (!again || *again != *me) __builtin_trap();
  }
  if (const auto tunnels = tdc::read_tunnels_response(body)) {
    (void)tdc::compact_json(tunnels->tunnels);
  }
  if (const auto domains = tdc::read_domains_response(body)) {
    const auto again = tdc::read_domains_response(tdc::compact_json(*domains));
    if (!again || *again != *domains) __builtin_trap();
  }
  return 0;
}
