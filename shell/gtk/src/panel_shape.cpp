// A panel's shape: cut to its card and arrow without a compositor, whole with one.
#include "panel_shape.hpp"

#include <algorithm>
#include <cmath>

#include "web_window.hpp"

namespace tavlin_shell::gtk {

// The shape is made of strips: one body rectangle between the corners, two one-pixel rows per
// corner row, and the arrow's rows or columns. E.g. 100 x 80 with a top arrow gives left 8, right
// 92, top 15, bottom 72, radius 14 and body {8, 29, 84, 29}.
std::vector<cairo_rectangle_int_t> card_shape(int width, int height, ui::Arrow arrow) {
  constexpr int kMargin = 8;
  constexpr int kArrowDepth = 7;
  constexpr int kRadius = 14;
  int left = kMargin;
  int right = width - kMargin;
  int top = kMargin + (arrow.edge == ui::Edge::Top ? kArrowDepth : 0);
  int bottom = height - kMargin - (arrow.edge == ui::Edge::Bottom ? kArrowDepth : 0);
  std::vector<cairo_rectangle_int_t> rows;
  // A window too small for the card yields no rows, which reshape turns into an empty region.
  if (right <= left || bottom <= top) return rows;
  // The radius is capped at half the card's smaller side so the top and bottom corner rows cannot
  // overlap.
  int radius = std::min({kRadius, (right - left) / 2, (bottom - top) / 2});
  rows.push_back({left, top + radius, right - left, bottom - top - 2 * radius});
  for (int i = 0; i < radius; ++i) {
    // The circle is sampled at each pixel row's centre: for radius 14, row 0 has from_centre 13.5,
    // sqrt(196 - 182.25) ≈ 3.71, so the inset is round(10.29) = 10.
    double from_centre = radius - i - 0.5;
    int inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - from_centre * from_centre)));
    rows.push_back({left + inset, top + i, right - left - 2 * inset, 1});
    rows.push_back({left + inset, bottom - 1 - i, right - left - 2 * inset, 1});
  }
  int at = static_cast<int>(std::lround(arrow.at));
  // The tip row (j = 0) is 2 points wide and the base row (j = 6) is 14; a left arrow fills
  // columns 1 to 7, inside its 8-point margin.
  for (int j = 0; j < kArrowDepth; ++j) {
    int half = j + 1;  // one point wider on each side per point away from the tip
    switch (arrow.edge) {
      case ui::Edge::Top: rows.push_back({at - half, kMargin + j, 2 * half, 1}); break;
      case ui::Edge::Bottom: rows.push_back({at - half, height - kMargin - 1 - j, 2 * half, 1}); break;
      case ui::Edge::Left: rows.push_back({1 + j, at - half, 1, 2 * half}); break;
      case ui::Edge::Right: rows.push_back({width - 2 - j, at - half, 1, 2 * half}); break;
    }
  }
  return rows;
}

void WebWindow::reshape() {
  GtkWidget* widget = GTK_WIDGET(window_);
  // An unrealized window has no GdkWindow to shape; a window that is not a panel, or a composited
  // screen, gets its shape removed so the whole window shows.
  if (gtk_widget_get_window(widget) == nullptr) return;
  if (!is_panel() || gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    gtk_widget_shape_combine_region(widget, nullptr);
    return;
  }
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  // With no arrow set, a top arrow centred on the width is assumed.
  ui::Arrow arrow = arrow_.value_or(ui::Arrow{ui::Edge::Top, width / 2.0});
  std::vector<cairo_rectangle_int_t> rows = card_shape(width, height, arrow);
  GUniquePtr<cairo_region_t> region(cairo_region_create_rectangles(rows.data(), static_cast<int>(rows.size())));
  gtk_widget_shape_combine_region(widget, region.get());
}

// Re-cut whenever the allocation or the screen's compositing changes, since either can change the
// result.
void WebWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) { static_cast<WebWindow*>(data)->reshape(); }

void WebWindow::on_composited_changed(GdkScreen*, gpointer data) { static_cast<WebWindow*>(data)->reshape(); }

}  // namespace tavlin_shell::gtk
