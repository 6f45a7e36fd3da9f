#pragma once
// The wording of operating-system failures passed on to the page: "Permission denied (os error 13)".
#include <string>
#include <system_error>

namespace tavlin_shell {

std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& code);

}  // namespace tavlin_shell
