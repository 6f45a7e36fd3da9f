#include "tavlin_shell/ui/geometry.hpp"

#include <cmath>

namespace tavlin_shell::ui {
namespace {

// How far from the pointer, in device pixels per unit of scale, a reading still counts as near:
// a host may report the icon's corner rather than the click.
constexpr double kNear = 64.0;

double distance(PhysicalPosition a, PhysicalPosition b) {
  return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

}  // namespace

PhysicalPosition host_point_in_pixels(PhysicalPosition reported, std::optional<PhysicalPosition> pointer, int scale) {
  if (!pointer || scale <= 1) return reported;
  PhysicalPosition scaled{reported.x * scale, reported.y * scale};
  double to_scaled = distance(scaled, *pointer);
  if (to_scaled < distance(reported, *pointer) && to_scaled <= kNear * scale) return scaled;
  return reported;
}

}  // namespace tavlin_shell::ui
