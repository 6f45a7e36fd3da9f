#pragma once
// Positions, sizes and monitors as the desktop reports them. Plain values: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavlin_shell::ui {

// Physical pixels: what the screen has. Logical points: physical divided by a scale factor.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

// A rectangle as a platform reports it (the tray icon's): either unit for either half.
struct Rect {
  Position position;
  Size size;
  bool operator==(const Rect&) const = default;
};

// Screen coordinates, origin at the screen's top-left (where the platform puts it: the top-left of
// the whole desktop on X11, of the primary monitor elsewhere), y growing downward.
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect frame;          // the whole monitor
  PhysicalRect visible_frame;  // without panels and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// Where a window's arrow (a panel's notch) points: out of the edge that faces what it belongs
// to, at `at` logical points along that edge (from the window's left for the top and bottom
// edges, from its top for the left and right ones).
enum class Edge { Top, Bottom, Left, Right };
struct Arrow {
  Edge edge = Edge::Top;
  double at = 0;
  bool operator==(const Arrow&) const = default;
};

// A window's top-left point in bottom-left-origin coordinates (AppKit's: y measured upward from
// the primary monitor's logical height) to the screen's logical top-left-origin coordinates.
// Monitor frames and the tray icon's point are already whole-screen coordinates, so x stays and
// only y flips; the primary monitor's origin plays no part.
inline LogicalPosition screen_top_left(LogicalPosition bottom_left_origin, double primary_height) {
  return {bottom_left_origin.x, primary_height - bottom_left_origin.y};
}

// The pointer at a tray host's click, in device pixels, and whether it lay on a bar.
struct PointerReading {
  PhysicalPosition at;
  bool on_bar = false;
};

// Whether `point` lies on a monitor but outside its visible frame: on a bar that keeps a strip
// of the monitor for itself.
bool on_a_bar(PhysicalPosition point, const std::vector<Monitor>& monitors);

// A tray host's click point in device pixels. Under window scaling hosts differ: some report
// device pixels, some logical ones. The pointer, on the icon at the click, tells which: the
// logical reading scaled up wins when it lies nearer the pointer, and near it. Some hosts report
// a point in their own window rather than on the screen: when neither reading is near a pointer
// that is on a bar, the pointer is where the icon is. Without a pointer reading the point stays
// as reported, and so it does when the pointer is elsewhere (a keyboard activation).
PhysicalPosition host_point_in_pixels(PhysicalPosition reported, std::optional<PointerReading> pointer, int scale);

}  // namespace tavlin_shell::ui
