#!/usr/bin/python3
"""Draws the tray icon, icons/tray.png: a white microphone on a round badge,
44 by 44 pixels, 8-bit RGBA. Panels are dark or light and Linux hosts show the
image as drawn, so the badge's colour keeps a contrast of at least 3:1 against
both, and the white glyph stands out on the badge.

    tools/make_tray_icon.py [OUTPUT]      (default: icons/tray.png)
    tools/make_tray_icon.py --check       (fails when the committed PNG differs)

Standard library only, and the same bytes on every run: each pixel's alpha is
the share of 16 x 16 sample points inside the glyph, and the PNG is written
with fixed filters and compression."""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 44
SAMPLES = 16
CENTRE_X = SIZE / 2
STROKE = 3.0

BADGE_RADIUS = 21.0
BADGE = (0x1D, 0x7F, 0xA8)
GLYPH = (255, 255, 255)
# The glyph is drawn on the full canvas and shrunk about the centre into the badge.
GLYPH_SCALE = 0.68

# The capsule: a bar of rounded ends, CAPSULE_RADIUS wide on each side.
CAPSULE_RADIUS = 7.0
CAPSULE_TOP = 4.0
CAPSULE_BOTTOM = 27.0
# The holder: a U whose bottom arc shares its centre with the capsule's lower end.
HOLDER_RADIUS = 11.5
HOLDER_CENTRE_Y = CAPSULE_BOTTOM - CAPSULE_RADIUS
HOLDER_TOP = 16.0
# The stem joins the holder's lowest point to the base.
BASE_Y = 38.5
BASE_HALF_WIDTH = 7.5


def segment_distance(px, py, ax, ay, bx, by):
    """Distance from (px, py) to the segment from (ax, ay) to (bx, by)."""
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside(x, y):
    half = STROKE / 2
    # Body.
    if segment_distance(x, y, CENTRE_X, CAPSULE_TOP + CAPSULE_RADIUS, CENTRE_X,
                        CAPSULE_BOTTOM - CAPSULE_RADIUS) <= CAPSULE_RADIUS:
        return True
    # Holder: the lower half of a ring, and its two arms up to round tips.
    if y >= HOLDER_CENTRE_Y and abs(math.hypot(x - CENTRE_X, y - HOLDER_CENTRE_Y) - HOLDER_RADIUS) <= half:
        return True
    for side in (-1, 1):
        arm_x = CENTRE_X + side * HOLDER_RADIUS
        if segment_distance(x, y, arm_x, HOLDER_TOP, arm_x, HOLDER_CENTRE_Y) <= half:
            return True
    # Stem, square-ended so it meets the ring and the base without a bulge.
    if abs(x - CENTRE_X) <= half and HOLDER_CENTRE_Y + HOLDER_RADIUS <= y <= BASE_Y:
        return True
    # Base.
    return segment_distance(x, y, CENTRE_X - BASE_HALF_WIDTH, BASE_Y, CENTRE_X + BASE_HALF_WIDTH, BASE_Y) <= half


def in_badge(x, y):
    return math.hypot(x - SIZE / 2, y - SIZE / 2) <= BADGE_RADIUS


def in_glyph(x, y):
    centre = SIZE / 2
    return inside(centre + (x - centre) / GLYPH_SCALE, centre + (y - centre) / GLYPH_SCALE)


def pixel_at(column, row):
    """Straight-alpha RGBA: the share of sample points on the badge, and of
    those the share on the glyph."""
    badge = glyph = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x, y = column + (sx + 0.5) / SAMPLES, row + (sy + 0.5) / SAMPLES
            if in_badge(x, y):
                badge += 1
                glyph += in_glyph(x, y)
    if badge == 0:
        return [0, 0, 0, 0]
    share = glyph / badge
    colour = [round(g * share + b * (1 - share)) for g, b in zip(GLYPH, BADGE)]
    return colour + [round(255 * badge / (SAMPLES * SAMPLES))]


def png(width, height, rgba_rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def draw():
    rows = []
    for row in range(SIZE):
        pixels = []
        for column in range(SIZE):
            pixels += pixel_at(column, row)
        rows.append(pixels)
    return png(SIZE, SIZE, rows)


def main(argv):
    default = Path(__file__).resolve().parent.parent / "icons" / "tray.png"
    image = draw()
    if argv[1:] == ["--check"]:
        if default.read_bytes() != image:
            print(f"{default} is not what {Path(__file__).name} draws; run it again", file=sys.stderr)
            return 1
        return 0
    if len(argv) > 2 or (argv[1:] and argv[1].startswith("-")):
        print(__doc__, file=sys.stderr)
        return 2
    Path(argv[1] if len(argv) > 1 else default).write_bytes(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
