// Any bytes as a store file: the store refuses it, or reads an object that it answers, saves and
// reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavlin_shell/store.hpp"

namespace fs = std::filesystem;
using tavlin_shell::store::Stores;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = [] {
    const char* home = std::getenv("HOME");  // the test gives each fuzzer a home of its own
    fs::path path = (home != nullptr ? fs::path(home) : fs::temp_directory_path()) / "store_fuzzer";
    fs::create_directories(path);
    return path;
  }();
  std::ofstream(dir / "settings.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  Stores stores(dir);
  auto store = stores.open("settings.json");
  if (!store) return 0;
  const tavlin_shell::Json entries = (*store)->entries();
  (void)entries.dump();
  if (!(*store)->save()) __builtin_trap();
  Stores again(dir);
  auto reread = again.open("settings.json");
  if (!reread || (*reread)->entries() != entries) __builtin_trap();
  return 0;
}
