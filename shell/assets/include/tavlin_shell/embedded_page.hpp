#pragma once
// The page files of web/dist as built into this executable (library tavlin_embedded_page).
#include "tavlin_shell/assets.hpp"

namespace tavlin_shell::assets {

// Constant data; call from any thread. Wrap it: EmbeddedAssets(embedded_page()).
Table embedded_page();

}  // namespace tavlin_shell::assets
