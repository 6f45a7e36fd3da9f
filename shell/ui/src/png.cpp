/*
 * Reads a PNG's width and height from its first 24 bytes without decoding any image data.
 */
#include <array>
#include <cstring>
#include <fstream>

#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_shell::ui {
namespace {

// Most significant byte first, so bytes 00 00 01 00 give 256.
std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

tavlin_base::Result<Image> read_png_header(const std::filesystem::path& png_file) {
  std::ifstream in(png_file, std::ios::binary);
  if (!in) return tavlin_base::fail("failed to open image " + png_file.string() + ": " + std::strerror(errno));
  // Signature (8), then the IHDR chunk: length (4), "IHDR" (4), width (4), height (4).
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A file shorter than 24 bytes fails here like a wrong signature. "IHDR" sits at offset 12,
  // after the 8-byte signature and the 4-byte chunk length.
  if (in.gcount() != static_cast<std::streamsize>(head.size()) ||
      std::memcmp(head.data(), kSignature, sizeof kSignature) != 0 ||
      std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    return tavlin_base::fail("failed to load image " + png_file.string() + ": not a PNG file");
  }
  // Width is read from offset 16 and height from offset 20.
  Image image{png_file, big_endian(head.data() + 16), big_endian(head.data() + 20)};
  // A zero in either dimension is rejected, so a returned Image always has both dimensions
  // nonzero.
  if (image.width == 0 || image.height == 0) {
    return tavlin_base::fail("failed to load image " + png_file.string() + ": empty image");
  }
  return image;
}

}  // namespace tavlin_shell::ui
