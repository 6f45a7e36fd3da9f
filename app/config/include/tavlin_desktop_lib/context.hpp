#pragma once
// The application context: everything fixed at build time that start-up hands to the shell.
//
// Built once, on the start-up thread, before the shell exists; moved into the shell and
// read-only from then on, so any thread may read it without locks.
#include <cstdint>
#include <memory>
#include <span>

#include "tavlin_desktop_lib/config.hpp"
#include "tavlin_shell/access.hpp"
#include "tavlin_shell/assets.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib {

// RGBA pixels, four bytes a pixel, rows top to bottom. Refers to constant data of the executable.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  Config config;
  // Boxed so that references taken by the shell survive moves of the context.
  std::unique_ptr<const tavlin_shell::assets::EmbeddedAssets> assets;
  Icon default_window_icon;  // 32 x 32
  PackageInfo package_info;
  tavlin_shell::access::Table access;
};

// Builds the context from the compiled-in configuration, icon and access data. Reads no file,
// environment variable or setting. Fails only when a built-in value does not parse; the text
// names the value and the parse error.
tavlin_base::Result<AppContext> build_context(tavlin_shell::assets::EmbeddedAssets assets);

}  // namespace tavlin_desktop_lib
