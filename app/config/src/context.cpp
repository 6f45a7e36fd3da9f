/*
 * Assembles the AppContext from compiled-in data. It runs read_config on the embedded document,
 * then parse_version on its version text, then builds the access table from the embedded manifests
 * and capability. The steps run in that order, and the first failure ends the build with that
 * step's error text unchanged. On success everything is moved into one value.
 */
#include "tavlin_desktop_lib/context.hpp"

#include "embedded.hpp"

namespace tavlin_desktop_lib {

namespace {

using tavlin_base::fail;
using tavlin_shell::Json;
using tavlin_base::Result;

// The tests expect this text to be 92 characters long.
constexpr std::string_view kDescription =
    "Tavlin's menu-bar desktop app for macOS, running the Tavlin command-line client as a sidecar";

// The manifests are read first and then resolved against the capability, and each failure gets its
// own prefix. A malformed JSON text from either source surfaces as "access table: ".
Result<tavlin_shell::access::Table> build_access_table() {
  try {
    auto manifests = tavlin_shell::access::read_manifests(Json::parse(embedded::manifests()));
    if (!manifests) return fail("access manifests: " + manifests.error());
    auto table = tavlin_shell::access::resolve(std::move(*manifests), Json::parse(embedded::capability()));
    if (!table) return fail("access capability: " + table.error());
    return table;
  } catch (const Json::exception& error) {
    return fail(std::string("access table: ") + error.what());
  }
}

}  // namespace

Result<AppContext> build_context(tavlin_shell::assets::EmbeddedAssets assets) {
  auto config = read_config(embedded::config_document());
  if (!config) return fail(config.error());
  auto version = parse_version(config->version);
  if (!version) return fail(version.error());
  auto access = build_access_table();
  if (!access) return fail(access.error());

  PackageInfo package{.name = config->product_name,
                      .version = *version,
                      .authors = "",
                      .description = std::string(kDescription),
                      .source_package_name = "tavlin-desktop"};
  // The assets are copied into a heap box, so their address stays put when the context moves. The
  // icon span points into the executable's constant data, so every built context shares the same
  // pixels.
  return AppContext{.config = std::move(*config),
                    .assets = std::make_unique<const tavlin_shell::assets::EmbeddedAssets>(assets),
                    .default_window_icon = {.rgba = embedded::window_icon(), .width = 32, .height = 32},
                    .package_info = std::move(package),
                    .access = std::move(*access)};
}

}  // namespace tavlin_desktop_lib
