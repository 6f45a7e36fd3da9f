#pragma once
// The tray icon's picture for hosts that draw it as it is: a template image (a shape in its
// alpha alone) is made light with a dark halo, which reads on light and dark panels alike.
// Main thread.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "shared.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::gtk {

// The image in `file` with straight alpha, haloed when `as_template`.
tavlin_base::Result<GRefPtr<GdkPixbuf>> tray_picture(const std::filesystem::path& file, bool as_template);

// A StatusNotifierItem's IconPixmap (a(iiay), ARGB32 in network byte order) of `picture`.
GRefPtr<GVariant> icon_pixmap(GdkPixbuf* picture);

}  // namespace tavlin_shell::gtk
