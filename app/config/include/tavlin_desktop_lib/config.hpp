#pragma once
// The configuration decided at build time: the document as compiled in, and the values the
// running program carries from it. Constants and plain values: any thread.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib {

// The whole configuration document, unchanged (with the update public key the build filled in).
// The panel reads `app.windows[0].width` from it.
std::string_view config_document();

// A parsed absolute URL; `text` is its normal form ("http://localhost:1420/").
struct Url {
  std::string text;
  std::string scheme;
  std::string host;
  int port = -1;  // -1: the scheme's default
  std::string path;
};
tavlin_base::Result<Url> parse_url(std::string_view text);

// Window settings. The defaults are the shell's; the document overrides the first eight.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  std::string url = "index.html";  // the embedded page
  bool create = true;              // made at start-up
  bool focus = true;
  bool shadow = true;
  bool center = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<double> x;
  std::optional<double> y;
};

// The page gets no content-security policy, no asset protocol and no isolation frame; the
// capability files are resolved into the access table at build time.
struct SecurityConfig {
  std::optional<std::string> csp;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  Url dev_url;
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool macos_private_api = false;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  // Facility settings by facility: {"updater": {"endpoints": [URL], "pubkey": base64 text}}.
  tavlin_shell::Json plugins;
};

// A semantic version without pre-release or build part; compares by its numbers.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
  std::string to_string() const;
};
// "MAJOR.MINOR.PATCH": decimal numbers without leading zeros.
tavlin_base::Result<Version> parse_version(std::string_view text);

struct PackageInfo {
  std::string name;  // the product name: names the log file and the autostart entry
  Version version;
  std::string authors;
  std::string description;
  std::string source_package_name;
};

// Reads the carried values from a configuration document.
tavlin_base::Result<Config> read_config(std::string_view document);

}  // namespace tavlin_desktop_lib
