#pragma once
// The outline of a panel where nothing composites its transparent margin: the page's card and
// its arrow, cut out of the window.
#include <gtk/gtk.h>

#include <vector>

#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::gtk {

// The page's card and its arrow in a panel of `width` x `height` points, as rows of the window.
// The page keeps a margin of 8 points around the card, 15 at the edge of a top or bottom arrow
// (the arrow fills the extra 7); a left or right arrow lies in its 8-point margin. The card's
// corners are rounded at 14 points.
std::vector<cairo_rectangle_int_t> card_shape(int width, int height, ui::Arrow arrow);

}  // namespace tavlin_shell::gtk
