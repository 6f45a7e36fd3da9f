#!/usr/bin/env python3
"""Draws the application's icons: the mark (two nested arches) on the brand square, the
black-on-transparent tray template, and the same template as a symbolic icon in an icon theme
beside it (freedesktop tray hosts look the icon up by name and paint it in the panel's text colour).

    python3 tools/icons/draw_icons.py            # writes app/icons/ and app/config/window-icon.rgba

Standard library only. Output is deterministic, so re-running leaves committed files unchanged.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BRAND = (0xF3, 0x64, 0x58)
# The symbolic icon's colours where a host draws it as it is; those of the tray's pixmap.
GLYPH, HALO = "#f8f8f8", "#1a1a1a"

# The mark in its 280 x 304 unit box: arches share a centre and a base line, open at the bottom.
# Each is (radius of the centre line, stroke width); caps are round.
MARK_W, MARK_H = 280.0, 304.0
ARCH_CX, ARCH_CY, BASE_Y = 140.0, 140.0, 284.0
ARCHES = ((120.0, 40.0), (55.0, 30.0))


def arch_distance(x, y, radius):
    """Distance from (x, y) to the centre line of one arch, in mark units."""
    if y <= ARCH_CY:
        return abs(math.hypot(x - ARCH_CX, y - ARCH_CY) - radius)
    leg_y = min(y, BASE_Y)
    return min(math.hypot(x - lx, y - leg_y) for lx in (ARCH_CX - radius, ARCH_CX + radius))


def mark_coverage(size, mark_height):
    """Anti-aliased coverage (0..1) of the mark centred in a size x size square."""
    scale = mark_height / MARK_H
    left = (size - MARK_W * scale) / 2
    top = (size - mark_height) / 2
    cover = []
    for py in range(size):
        for px in range(size):
            # Pixel centre in mark units; signed distance in pixels gives a one-pixel ramp.
            x = (px + 0.5 - left) / scale
            y = (py + 0.5 - top) / scale
            edge = min((arch_distance(x, y, r) - w / 2) * scale for r, w in ARCHES)
            cover.append(min(1.0, max(0.0, 0.5 - edge)))
    return cover


def app_icon(size):
    """Opaque brand square with the white mark."""
    out = bytearray()
    for c in mark_coverage(size, size * 0.625):
        out += bytes(round(b + (255 - b) * c) for b in BRAND) + b"\xff"
    return bytes(out)


def app_icon_svg():
    """The application icon as a scalable image: the brand square with the mark's filled outline."""
    side = 256
    scale = side * 0.625 / MARK_H
    left, top = (side - MARK_W * scale) / 2, (side - MARK_H * scale) / 2

    def n(v):
        return f"{v:.4f}".rstrip("0").rstrip(".")

    d = ""
    for radius, width in ARCHES:
        outer, inner, cap = radius + width / 2, radius - width / 2, width / 2
        lo, li, ri, ro = ARCH_CX - outer, ARCH_CX - inner, ARCH_CX + inner, ARCH_CX + outer
        d += (f"M{n(lo)} {n(BASE_Y)}V{n(ARCH_CY)}A{n(outer)} {n(outer)} 0 0 1 {n(ro)} {n(ARCH_CY)}"
              f"V{n(BASE_Y)}A{n(cap)} {n(cap)} 0 0 1 {n(ri)} {n(BASE_Y)}"
              f"V{n(ARCH_CY)}A{n(inner)} {n(inner)} 0 0 0 {n(li)} {n(ARCH_CY)}"
              f"V{n(BASE_Y)}A{n(cap)} {n(cap)} 0 0 1 {n(lo)} {n(BASE_Y)}Z")
    color = "#" + "".join(f"{b:02x}" for b in BRAND)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" viewBox="0 0 {side} {side}">\n'
            f'  <rect width="{side}" height="{side}" fill="{color}"/>\n'
            f'  <path fill="#ffffff" transform="translate({n(left)} {n(top)}) scale({n(scale)})" d="{d}"/>\n</svg>\n')


def tray_icon(size):
    """Template image: black mark, transparency elsewhere."""
    out = bytearray()
    for c in mark_coverage(size, size * 0.82):
        out += bytes((0, 0, 0, round(255 * c)))
    return bytes(out)


def tray_symbolic_svg():
    """The template as a symbolic icon: filled outlines only, since hosts recolour fills, not strokes."""
    side = MARK_H / 0.82
    left, top = MARK_W / 2 - side / 2, MARK_H / 2 - side / 2

    def n(v):
        return f"{v:.2f}".rstrip("0").rstrip(".")

    paths = []
    for radius, width in ARCHES:
        outer, inner, cap = radius + width / 2, radius - width / 2, width / 2
        lo, li, ri, ro = ARCH_CX - outer, ARCH_CX - inner, ARCH_CX + inner, ARCH_CX + outer
        paths.append(
            f"M{n(lo)} {n(BASE_Y)}V{n(ARCH_CY)}A{n(outer)} {n(outer)} 0 0 1 {n(ro)} {n(ARCH_CY)}"
            f"V{n(BASE_Y)}A{n(cap)} {n(cap)} 0 0 1 {n(ri)} {n(BASE_Y)}"
            f"V{n(ARCH_CY)}A{n(inner)} {n(inner)} 0 0 0 {n(li)} {n(ARCH_CY)}"
            f"V{n(BASE_Y)}A{n(cap)} {n(cap)} 0 0 1 {n(lo)} {n(BASE_Y)}Z")
    # Hosts differ: GTK ones fill every path with the panel's text colour and leave strokes alone;
    # KDE rewrites the colour-scheme stylesheet with its colours, which currentColor follows; Qt
    # hosts without that draw the file as it is. So the glyph sits on a halo of its own outline in
    # the background colour: light on dark by default, which reads on a light and a dark panel.
    d = "".join(paths)
    halo = side / 16 * 2
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" '
            f'viewBox="{n(left)} {n(top)} {n(side)} {n(side)}">\n'
            f'  <style id="current-color-scheme" type="text/css">.ColorScheme-Text{{color:{GLYPH}}}'
            f'.ColorScheme-Background{{color:{HALO}}}</style>\n'
            f'  <path class="ColorScheme-Background" fill="none" stroke="currentColor" stroke-width="{n(halo)}" '
            f'stroke-linejoin="round" d="{d}"/>\n'
            f'  <path class="ColorScheme-Text" fill="currentColor" d="{d}"/>\n</svg>\n')


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[row * stride:(row + 1) * stride] for row in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """Windows icon holding PNG images; images is a list of (size, png bytes)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


ICNS_TYPES = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}


def icns(images):
    body = b"".join(ICNS_TYPES[size] + struct.pack(">I", len(data) + 8) + data for size, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    icons = root / "app" / "icons"
    icons.mkdir(parents=True, exist_ok=True)

    pixels = {size: app_icon(size) for size in (16, 32, 48, 64, 128, 256, 512)}
    pngs = {size: png(size, data) for size, data in pixels.items()}

    (icons / "32x32.png").write_bytes(pngs[32])
    (icons / "48x48.png").write_bytes(pngs[48])
    (icons / "64x64.png").write_bytes(pngs[64])
    (icons / "128x128.png").write_bytes(pngs[128])
    (icons / "128x128@2x.png").write_bytes(pngs[256])
    (icons / "icon.svg").write_text(app_icon_svg())
    (icons / "icon.ico").write_bytes(ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))
    (icons / "icon.icns").write_bytes(icns([(s, pngs[s]) for s in (16, 32, 64, 128, 256, 512)]))
    (icons / "tray-icon.png").write_bytes(png(44, tray_icon(44)))
    # Named after the template: the tray looks up "<template's name>-symbolic" in this theme.
    status = icons / "hicolor" / "scalable" / "status"
    status.mkdir(parents=True, exist_ok=True)
    (status / "tray-icon-symbolic.svg").write_text(tray_symbolic_svg())
    # The default window icon: the 32 x 32 pixels as raw RGBA, compiled into the executable.
    (root / "app" / "config" / "window-icon.rgba").write_bytes(pixels[32])


if __name__ == "__main__":
    main()
