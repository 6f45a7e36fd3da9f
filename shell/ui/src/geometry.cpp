#include "tavlin_shell/ui/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tavlin_shell::ui {
namespace {

// How far from the pointer, in device pixels per unit of scale, a reading still counts as near:
// a host may report the icon's corner rather than the click.
constexpr double kNear = 64.0;

double distance(PhysicalPosition a, PhysicalPosition b) {
  return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

bool contains(const PhysicalRect& rect, PhysicalPosition point) {
  return point.x >= rect.position.x && point.y >= rect.position.y &&
         point.x < rect.position.x + static_cast<std::int64_t>(rect.size.width) &&
         point.y < rect.position.y + static_cast<std::int64_t>(rect.size.height);
}

}  // namespace

bool on_a_bar(PhysicalPosition point, const std::vector<Monitor>& monitors) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    return contains(m.frame, point) && !contains(m.visible_frame, point);
  });
}

PhysicalPosition host_point_in_pixels(PhysicalPosition reported, std::optional<PointerReading> pointer, int scale) {
  if (!pointer) return reported;
  const double near = kNear * std::max(scale, 1);
  double to_reported = distance(reported, pointer->at);
  if (scale > 1) {
    PhysicalPosition scaled{reported.x * scale, reported.y * scale};
    double to_scaled = distance(scaled, pointer->at);
    if (to_scaled < to_reported && to_scaled <= near) return scaled;
  }
  if (to_reported > near && pointer->on_bar) return pointer->at;
  return reported;
}

}  // namespace tavlin_shell::ui
