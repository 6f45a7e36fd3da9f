#pragma once
// Reading a short text out to assistive technologies on behalf of a window. WebKitGTK sends
// nothing when the text of a page's live region changes, so the page hands such texts over here.
// Main thread only.
#include <gtk/gtk.h>

#include <string>

namespace tavlin_shell::gtk {

// Has screen readers speak `text` once, as a notification of `window`; a hidden window says
// nothing, and neither does an empty text.
void announce(GtkWindow* window, const std::string& text);

}  // namespace tavlin_shell::gtk
