#pragma once
// Blocking HTTP(S) transfers for the updater's own threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_shell/result.hpp"

namespace tavlin_shell::updater::detail {

struct Receiver {
  // Before the first chunk (or at the end of an empty body): the announced length, if any.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  // Each chunk; a failure aborts the transfer with its text.
  std::function<Result<void>(std::string_view chunk)> on_chunk;
};

// Fails with a text that names the address: unreachable, an HTTP error status, a transfer that
// broke off, the receiver's own failure, or "cancelled" once `cancelled` is set.
Result<void> fetch(const std::string& url, Receiver& receiver, const std::atomic<bool>& cancelled);

}  // namespace tavlin_shell::updater::detail
