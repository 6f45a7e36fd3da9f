// The tray icon's picture for hosts that draw it as it is, and its StatusNotifierItem pixmap.
#include "tray_image.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavlin_shell::gtk {
namespace {

constexpr guchar kGlyphShade = 0xF8;
constexpr guchar kHaloShade = 0x1A;

// Straight-alpha RGBA rows, tightly packed.
std::vector<guchar> haloed(const std::vector<guchar>& rgba, int width, int height) {
  // The halo radius grows with the image's width and never drops below one pixel. For example, a
  // 32-pixel-wide image gets radius 2 and reach ceil(2.5) = 3, while anything narrower than 16
  // pixels keeps radius 1.
  const double radius = std::max(1.0, width / 16.0);
  const int reach = static_cast<int>(std::ceil(radius + 0.5));
  auto alpha = [&](int x, int y) { return rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] / 255.0; };
  std::vector<guchar> out(rgba.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double halo = 0;
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          int nx = x + dx;
          int ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          // The ramp is 1 inside the radius and falls off over the next half pixel, which softens
          // the halo's edge. With radius 2, a neighbour at distance 2 weighs 0.5, one at (1,2)
          // weighs about 0.26, and one at distance 3 weighs nothing.
          double ramp = std::clamp(radius + 0.5 - std::hypot(dx, dy), 0.0, 1.0);
          // Taking the maximum, not a sum, spreads the glyph's alpha outward without brightening
          // where strokes meet.
          halo = std::max(halo, alpha(nx, ny) * ramp);
        }
      }
      double glyph = alpha(x, y);
      // This lays the glyph over the halo. A pixel with glyph 0.5 and halo 1 ends up fully
      // covered.
      double covered = glyph + halo * (1 - glyph);
      guchar* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      // The colour is the coverage-weighted mix divided by the total coverage, so the result stays
      // straight alpha. Continuing the example above, (248·0.5 + 26·0.5)/1 gives 137. A pixel with
      // no coverage becomes transparent black, and the input's own colours are never used.
      double shade = covered > 0 ? (kGlyphShade * glyph + kHaloShade * halo * (1 - glyph)) / covered : 0;
      p[0] = p[1] = p[2] = static_cast<guchar>(std::lround(shade));
      p[3] = static_cast<guchar>(std::lround(covered * 255));
    }
  }
  return out;
}

// Frees the buffer handed to gdk_pixbuf_new_from_data. delete[] pairs with the
// make_unique<guchar[]> allocation.
void release_pixels(guchar* pixels, gpointer) { delete[] pixels; }

}  // namespace

tavlin_base::Result<GRefPtr<GdkPixbuf>> tray_picture(const std::filesystem::path& file, bool as_template) {
  GUniqueOutPtr<GError> error;
  GRefPtr<GdkPixbuf> pixbuf = adopt_ref(gdk_pixbuf_new_from_file(file.c_str(), error.out()));
  if (!pixbuf) {
    return tavlin_base::fail("cannot load the image " + file.string() + ": " + error->message);
  }
  // With FALSE, any existing alpha is kept and an image without alpha becomes opaque. Either way
  // every pixel now has four channels, which haloed and icon_pixmap step through.
  GRefPtr<GdkPixbuf> with_alpha = adopt_ref(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  if (!as_template) return with_alpha;
  int width = gdk_pixbuf_get_width(with_alpha.get());
  int height = gdk_pixbuf_get_height(with_alpha.get());
  // The rowstride may exceed width·4, so rows are copied one at a time into the tightly packed
  // layout that haloed expects.
  int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  std::vector<guchar> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    rgba.insert(rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
  }
  std::vector<guchar> halo = haloed(rgba, width, height);
  // The pixels are moved into a heap array the pixbuf can own. The array is released through
  // release_pixels, and its rowstride is exactly width·4.
  auto owned = std::make_unique<guchar[]>(halo.size());
  std::copy(halo.begin(), halo.end(), owned.get());
  return adopt_ref(gdk_pixbuf_new_from_data(owned.release(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                            release_pixels, nullptr));
}

GRefPtr<GVariant> icon_pixmap(GdkPixbuf* picture) {
  int width = gdk_pixbuf_get_width(picture);
  int height = gdk_pixbuf_get_height(picture);
  int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  std::vector<guchar> argb;
  argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    // Reorders each RGBA pixel into the bytes A, R, G, B, which is ARGB32 in big-endian order.
    // This assumes four 8-bit channels, as tray_picture produces.
    for (int x = 0; x < width; ++x, p += 4) argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The list holds a single image of the picture's own size.
  g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  return GRefPtr<GVariant>(g_variant_builder_end(&list));
}

}  // namespace tavlin_shell::gtk
