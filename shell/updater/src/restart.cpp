#include "tavlin_shell/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tavlin_shell::updater {

Result<ProcessImage> current_process_image() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("could not find the running executable: " + ec.message());
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return fail("could not read the process arguments");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ProcessImage image{std::move(exe), {}};
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    image.arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return image;
}

Error restart(const ProcessImage& image) {
  std::vector<std::string> arguments = image.arguments;
  if (arguments.empty()) arguments.push_back(image.executable.string());
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(image.executable.c_str(), argv.data());
  return fail("could not restart " + image.executable.string() + ": " +
              std::error_code(errno, std::generic_category()).message());
}

}  // namespace tavlin_shell::updater
