#!/usr/bin/env python3
"""Draws Velkor Tracker's icon artwork and writes the tray, window, web and packaging icon files.

Everything is drawn from geometry (standard library only), so the output is the same on every run.
Run from anywhere: paths are relative to the repository root.
"""

import math
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

INDIGO = (0x4F, 0x46, 0xE5)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in units of the canvas (0..1, y down). The link runs from upper left to lower right, leaving
# the upper right corner to the spark; each chain link is a stadium outline in the rotated frame
# (u along the link, v across it).
CORNER_RADIUS = 0.2
LINK_RADIUS = 0.13  # stroke centre line of a link's rounded end
LINK_HALF_STRAIGHT = 0.075  # half the straight part of a link
LINK_SEPARATION = 0.145  # distance of each link's centre from the mark's centre
SPARK_RADIUS = 0.088


class Style:
    """Per-size tuning: small sizes get thicker strokes and wider gaps so they survive at 32 pixels."""

    def __init__(self, half_stroke, gap, scale, centre, spark):
        self.half_stroke = half_stroke
        self.gap = gap
        self.scale = scale
        self.centre = centre
        self.spark = spark


SMALL = Style(half_stroke=0.05, gap=0.034, scale=1.08, centre=(0.5, 0.5), spark=None)
LARGE = Style(half_stroke=0.044, gap=0.026, scale=0.95, centre=(0.48, 0.52), spark=(0.765, 0.235))


def inside_rounded_square(x, y):
    r = CORNER_RADIUS
    dx = max(r - x, x - (1 - r), 0.0)
    dy = max(r - y, y - (1 - r), 0.0)
    return dx * dx + dy * dy <= r * r


def stadium_distance(u, v):
    """Distance from the centre line of one link centred at the origin."""
    a = LINK_HALF_STRAIGHT
    du = max(abs(u) - a, 0.0)
    return abs(math.hypot(du, v) - LINK_RADIUS)


def inside_spark(x, y, centre):
    # An astroid: four concave sides meeting in sharp points.
    dx = abs(x - centre[0]) / SPARK_RADIUS
    dy = abs(y - centre[1]) / SPARK_RADIUS
    return dx ** (2 / 3) + dy ** (2 / 3) <= 1.0


def sample(x, y, style):
    """Colour of one point of the artwork, or None where it is transparent."""
    if not inside_rounded_square(x, y):
        return None
    if style.spark and inside_spark(x, y, style.spark):
        return WHITE
    cx, cy = style.centre
    px = (x - cx) / style.scale
    py = (y - cy) / style.scale
    u = (px + py) / math.sqrt(2)
    v = (py - px) / math.sqrt(2)
    d = LINK_SEPARATION
    first = stadium_distance(u + d, v)
    second = stadium_distance(u - d, v)
    # Interlocked: each link passes over the other on one side of the axis.
    front, back = (first, second) if v < 0 else (second, first)
    h = style.half_stroke / style.scale
    if front <= h:
        return WHITE
    if front <= h + style.gap / style.scale:
        return INDIGO
    if back <= h:
        return WHITE
    return INDIGO


def render(size, style, samples):
    """Returns size*size RGBA pixels as bytes, anti-aliased by samples*samples supersampling."""
    out = bytearray()
    step = 1.0 / (size * samples)
    offsets = [(i + 0.5) * step for i in range(samples)]
    total = samples * samples
    for row in range(size):
        y0 = row / size
        for col in range(size):
            x0 = col / size
            r = g = b = covered = 0
            for oy in offsets:
                for ox in offsets:
                    colour = sample(x0 + ox, y0 + oy, style)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        covered += 1
            if covered == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes((
                    (r + covered // 2) // covered,
                    (g + covered // 2) // covered,
                    (b + covered // 2) // covered,
                    (covered * 255 + total // 2) // total,
                ))
    return bytes(out)


def filter_rows(pixels, size):
    """PNG row filtering, choosing per row the filter with the smallest sum of absolute values."""
    stride = size * 4
    previous = bytes(stride)
    out = bytearray()
    for row in range(size):
        line = pixels[row * stride:(row + 1) * stride]
        candidates = []
        for kind in range(5):
            filtered = bytearray(stride)
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                up = previous[i]
                upper_left = previous[i - 4] if i >= 4 else 0
                if kind == 0:
                    predictor = 0
                elif kind == 1:
                    predictor = left
                elif kind == 2:
                    predictor = up
                elif kind == 3:
                    predictor = (left + up) // 2
                else:
                    p = left + up - upper_left
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                    predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                filtered[i] = (line[i] - predictor) & 0xFF
            cost = sum(value if value < 128 else 256 - value for value in filtered)
            candidates.append((cost, kind, filtered))
        _, kind, filtered = min(candidates, key=lambda item: (item[0], item[1]))
        out.append(kind)
        out += filtered
        previous = line
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def encode_png(pixels, size):
    """8-bit RGBA, not interlaced, one IDAT chunk and no ancillary chunks."""
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = zlib.compress(filter_rows(pixels, size), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def encode_ico(images):
    """An ICO whose entries are PNG images; `images` is a list of (size, png bytes)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, png in images:
        dimension = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    for _, png in images:
        out += png
    return out


def encode_icns(entries):
    """An ICNS container; `entries` is a list of (four-letter type, PNG bytes)."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(relative, data):
    path = ROOT / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    print(f"{relative}: {len(data)} bytes")


def main():
    small = render(32, SMALL, 8)
    png32 = encode_png(small, 32)
    png128 = encode_png(render(128, LARGE, 6), 128)
    png256 = encode_png(render(256, LARGE, 4), 256)

    write("icons/tray-32x32.png", png32)
    write("icons/window-icon-32x32.rgba", small)
    write("web/src/assets/128x128.png", png128)
    write("icons/32x32.png", png32)
    write("icons/128x128.png", png128)
    write("icons/128x128@2x.png", png256)
    write("icons/icon.ico", encode_ico([(32, png32), (128, png128), (256, png256)]))
    write("icons/icon.icns", encode_icns([(b"ic07", png128), (b"ic08", png256)]))


if __name__ == "__main__":
    main()
