/*
 * Turns the compiled-in configuration text into the Config the program carries, with helpers that
 * parse URLs through GLib and versions through std::from_chars. read_config parses the JSON once
 * and reads each required key with at(), which throws when the key is missing, and converts it
 * with get<T>(), which throws on a wrong type. Every such throw is caught at the end and reported
 * as a single "configuration: " error. A bad development URL is reported under its own path
 * instead. Nothing here keeps state between calls.
 */
#include "tavlin_desktop_lib/config.hpp"

#include <charconv>

#include "embedded.hpp"
#include "tavlin_shell/glib.hpp"

namespace tavlin_desktop_lib {

namespace {

using tavlin_base::fail;
using tavlin_shell::Json;
using tavlin_base::Result;
using tavlin_shell::adopt_ref;
using tavlin_shell::GRefPtr;
using tavlin_shell::GUniqueOutPtr;
using tavlin_shell::GUniquePtr;

// A key's value when present, else the default; a value of the wrong type throws.
template <class T>
T value_or(const Json& object, const char* key, T fallback) {
  // A missing key gives the fallback, but a present key of the wrong type throws to read_config's
  // catch. For example, "width": "400" written as a string throws.
  const auto found = object.find(key);
  return found == object.end() ? fallback : found->get<T>();
}

// Only the eight keys the document overrides are read. The url, create, focus, shadow, position
// and the other fields keep WindowConfig's defaults. An integer width such as 400 converts to
// 400.0.
WindowConfig read_window(const Json& value) {
  WindowConfig window;
  window.label = value_or(value, "label", window.label);
  window.title = value_or(value, "title", window.title);
  window.width = value_or(value, "width", window.width);
  window.height = value_or(value, "height", window.height);
  window.resizable = value_or(value, "resizable", window.resizable);
  window.decorations = value_or(value, "decorations", window.decorations);
  window.transparent = value_or(value, "transparent", window.transparent);
  window.visible = value_or(value, "visible", window.visible);
  return window;
}

}  // namespace

std::string_view config_document() { return embedded::config_document(); }

Result<Url> parse_url(std::string_view text) {
  GUniqueOutPtr<GError> error;
  // Scheme normalisation gives an HTTP URL without a path the path "/", as URL parsers do.
  GRefPtr<GUri> uri = adopt_ref(g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, error.out()));
  // A text without a scheme, such as "not a url", fails here with GLib's own message.
  if (!uri) return fail("invalid URL `" + std::string(text) + "`: " + error->message);
  const char* host = g_uri_get_host(uri.get());
  // A text like "localhost:1420" parses with "localhost" as its scheme and no host, so it is
  // refused here.
  if (host == nullptr || *host == '\0') return fail("invalid URL `" + std::string(text) + "`: no host");
  GUniquePtr<gchar> normal(g_uri_to_string(uri.get()));
  return Url{.text = normal.get(),
             .scheme = g_uri_get_scheme(uri.get()),
             .host = host,
             .port = g_uri_get_port(uri.get()),
             .path = g_uri_get_path(uri.get())};
}

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Result<Version> parse_version(std::string_view text) {
  // Every rejection gives this same message, which names only the whole text.
  const auto invalid = [&] { return fail("invalid version `" + std::string(text) + "`"); };
  Version version;
  // The pointers let one loop fill the three fields in order.
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      // Each later number must follow a dot. For "2..1" the dot is taken here, and the next parse
      // then fails on the second dot.
      if (!rest.starts_with('.')) return invalid();
      rest.remove_prefix(1);
    }
    // from_chars takes no sign, space or plus and fails on an empty range. It reports
    // result_out_of_range past the largest std::uint64_t, so "", "-1.2.1", " 2.2.1" and
    // "18446744073709551616.0.0" all fail.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[i]);
    const std::size_t digits = static_cast<std::size_t>(end - rest.data());
    // A lone "0" is one digit and is allowed, while "02" is refused.
    if (ec != std::errc() || (digits > 1 && rest.front() == '0')) return invalid();
    rest.remove_prefix(digits);
  }
  // Anything after the third number, such as "-beta", "+b1" or ".0", makes the text invalid.
  if (!rest.empty()) return invalid();
  return version;
}

Result<Config> read_config(std::string_view text) {
  try {
    // Malformed text such as "{" throws here and is caught below.
    const Json document = Json::parse(text);
    const Json& build = document.at("build");
    const Json& app = document.at("app");
    const Json& bundle = document.at("bundle");

    Config config;
    // A missing productName throws from at(), and a null one throws from get<std::string>().
    config.product_name = document.at("productName").get<std::string>();
    config.version = document.at("version").get<std::string>();
    config.identifier = document.at("identifier").get<std::string>();
    for (const Json& window : app.at("windows")) config.windows.push_back(read_window(window));
    // A URL error keeps its "build.devUrl: " path prefix instead of the catch's generic one.
    auto dev_url = parse_url(build.at("devUrl").get<std::string>());
    if (!dev_url) return fail("build.devUrl: " + dev_url.error());
    config.dev_url = std::move(*dev_url);
    config.frontend_dist = build.at("frontendDist").get<std::string>();
    // The "csp" key must exist. A null value leaves the optional empty, and any other value must
    // be a string.
    if (const Json& csp = app.at("security").at("csp"); !csp.is_null()) config.security.csp = csp.get<std::string>();
    // When the key is absent, private API use stays off.
    config.macos_private_api = value_or(app, "macOSPrivateApi", false);
    config.bundle_icons = bundle.at("icon").get<std::vector<std::string>>();
    config.external_bin = bundle.at("externalBin").get<std::vector<std::string>>();

    // Only the updater's endpoints and pubkey are copied, and every other key under plugins or
    // updater is dropped. endpoints is assigned first, and the test expects it to come first when
    // iterating.
    const Json& updater = document.at("plugins").at("updater");
    Json settings = Json::object();
    settings["endpoints"] = updater.at("endpoints");
    settings["pubkey"] = updater.at("pubkey");
    config.plugins = Json::object();
    config.plugins["updater"] = std::move(settings);
    return config;
  } catch (const Json::exception& error) {
    return fail(std::string("configuration: ") + error.what());
  }
}

}  // namespace tavlin_desktop_lib
