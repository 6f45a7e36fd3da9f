#pragma once
// Opening an address that came from outside (the client's ready line, the account service) in the
// desktop's default handler, which would open a local file or run any other scheme just as
// readily: only http and https addresses go there. Any thread.
#include <string_view>

#include "tavlin_shell/app.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib::tunnel {

// "not an http or https address: <url>" for any other address; "the URL opener is not
// registered" without the opener; otherwise the opener's answer.
tavlin_base::Result<void> open_web_page(tavlin_shell::App& app, std::string_view url);

}  // namespace tavlin_desktop_lib::tunnel
