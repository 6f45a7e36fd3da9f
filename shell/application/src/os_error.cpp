/*
 * Turns an errno value or error code into readable text; system and generic codes also get their
 * number appended.
 */
#include "tavlin_shell/os_error.hpp"

namespace tavlin_shell {

std::string os_error_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " +
         std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  // Other categories give only their own message, with no number.
  return code.message();
}

}  // namespace tavlin_shell
