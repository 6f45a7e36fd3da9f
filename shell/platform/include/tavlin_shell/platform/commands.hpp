#pragma once
// The page's facility commands ("plugin:NS|cmd") and the access check in front of every call
// that a web view makes.
#include <memory>

#include "tavlin_shell/access.hpp"
#include "tavlin_shell/app.hpp"

namespace tavlin_shell::platform {

// Installs the access check over `table` and the handlers of the namespaces store, log,
// updater, process, app, autostart, notification, opener and event. Each handler finds its
// facility on the App when called; a namespace whose facility is not there answers the call as
// not found.
void install_facility_commands(Builder& builder, std::shared_ptr<const access::Table> table);

}  // namespace tavlin_shell::platform
