// The child's environment and argument texts.
#include "sidecar_environment.hpp"

#include <string_view>

extern char** environ;

namespace tavlin_shell::detail {

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added,
                                           const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  // The loop tolerates a null environ. An entry without '=' has npos as its find result, so the
  // whole entry serves as its key.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    std::string_view key = item.substr(0, item.find('='));
    bool replaced = false;
    // An inherited name that is also added is dropped here and appended below with its new value.
    // For example, inherited PATH=/bin with added PATH=/x gives a single PATH=/x, placed last.
    for (const auto& [name, value] : added) replaced = replaced || name == key;
    for (const auto& name : removed) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

// The pointers stay valid only while `texts` lives and none of its strings is changed or
// reallocated.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> nul_in(const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      // Arguments are counted from 1 in the message, so args[0] is reported as "argument 1".
      return "argument " + std::to_string(i + 1) + " must not contain a NUL character";
    }
  }
  for (const auto& [name, value] : env) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      // The name is cut at its first NUL, so the message itself never holds one.
      return "the environment variable " + name.substr(0, name.find('\0')) + " must not contain a NUL character";
    }
  }
  return std::nullopt;
}

}  // namespace tavlin_shell::detail
