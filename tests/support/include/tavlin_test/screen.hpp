#pragma once
// What the desktop tests read off a screenshot: areas of the screen, their pixels, how they
// changed between two pictures and how far colours stand apart.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavlin_test/desktop.hpp"

namespace tavlin_test {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// The area as ImageMagick's geometry ("WxH+X+Y"), or "nowhere".
inline std::string where(const std::optional<Geometry>& g) {
  if (!g) return "nowhere";
  return std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
         std::to_string(g->y);
}

// The pixels of a part of a picture as 8-bit RGB.
inline std::vector<std::uint8_t> pixels(const std::filesystem::path& picture, const Geometry& area) {
  std::string raw = run("convert " + picture.string() + " -crop " + where(area) + " +repage -depth 8 rgb:-");
  return {raw.begin(), raw.end()};
}

// Where two pictures of the same size differ, within `area`.
inline std::optional<Geometry> difference(const std::filesystem::path& before, const std::filesystem::path& after,
                                          const Geometry& area) {
  std::vector<std::uint8_t> old_pixels = pixels(before, area);
  std::vector<std::uint8_t> new_pixels = pixels(after, area);
  if (old_pixels.size() != new_pixels.size() || old_pixels.size() != std::size_t(area.width) * area.height * 3) {
    return std::nullopt;
  }
  int left = area.width, top = area.height, right = -1, bottom = -1;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      std::size_t at = (std::size_t(y) * area.width + x) * 3;
      if (std::equal(&old_pixels[at], &old_pixels[at + 3], &new_pixels[at])) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return Geometry{area.x + left, area.y + top, right - left + 1, bottom - top + 1};
}

// WCAG relative luminance and contrast ratio.
inline double luminance(const std::uint8_t* rgb) {
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    double c = rgb[i] / 255.0;
    sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}
inline double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }
inline constexpr double kLeastContrast = 3.0;  // what a graphic needs to be made out

// How the icon stands out from the panel: the pixels it changed visibly, and the contrast with
// the panel that a quarter of them reach.
struct Ink {
  std::size_t pixels = 0;
  double contrast = 1;
};
inline Ink ink(const std::vector<std::uint8_t>& icon, const std::uint8_t* panel) {
  double panel_luminance = luminance(panel);
  std::vector<double> ratios;
  for (std::size_t i = 0; i + 2 < icon.size(); i += 3) {
    int difference = 0;
    for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(icon[i + c] - panel[c]));
    if (difference > 16) ratios.push_back(contrast(luminance(&icon[i]), panel_luminance));
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end(), std::greater<>());
  return {ratios.size(), ratios[ratios.size() / 4]};
}

// The colour most pixels of a picture have: behind an icon, the panel's.
inline std::array<std::uint8_t, 3> background_of(const std::vector<std::uint8_t>& rgb) {
  std::map<std::array<std::uint8_t, 3>, int> counts;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) ++counts[{rgb[i], rgb[i + 1], rgb[i + 2]}];
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// A part of a picture kept for a person to look at, in $TAVLIN_SCREENSHOTS (or ./screenshots).
inline void save_picture(const std::filesystem::path& picture, const Geometry& area, const std::string& name) {
  const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
  std::filesystem::path dir = artifacts != nullptr ? artifacts : "screenshots";
  std::filesystem::create_directories(dir);
  run("convert " + picture.string() + " -crop " + where(area) + " +repage " + (dir / (name + ".png")).string());
}

}  // namespace tavlin_test
