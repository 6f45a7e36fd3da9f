/*
 * Checks the scheme before looking up the opener, so any address that is not http or https fails
 * with its own text even when no opener is registered.
 */
#include "tunnel/web_page.hpp"

#include <string>

#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/http.hpp"

namespace tavlin_desktop_lib::tunnel {

tavlin_base::Result<void> open_web_page(tavlin_shell::App& app, std::string_view url) {
  if (!tavlin_shell::http::is_web_url(url))
    return tavlin_base::fail("not an http or https address: " + std::string(url));
  auto* opener = app.find_facility<tavlin_shell::Opener>();
  if (opener == nullptr) return tavlin_base::fail("the URL opener is not registered");
  return opener->open_url(std::string(url));
}

}  // namespace tavlin_desktop_lib::tunnel
