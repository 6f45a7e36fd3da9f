#pragma once
// What a child is started with: its environment and argument texts, checked and made ready for
// execve before the fork.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlin_shell::detail {

// The inherited environment without the removed and replaced names, then the added variables.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added,
                                           const std::vector<std::string>& removed);
// Pointers into `texts`, ended by a null pointer.
std::vector<char*> pointers(std::vector<std::string>& texts);
// An argument or variable that would be cut short at a NUL: the child must not run with it.
std::optional<std::string> nul_in(const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace tavlin_shell::detail
