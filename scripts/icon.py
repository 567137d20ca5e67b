#!/usr/bin/env python3
"""Draws the launcher's icon: the wordmark's "Z" in Orbitron on a dark rounded square in
the window's colours (launcher/ui/theme.h), its diagonal in the accent blue of the
wordmark's "//". The letter is read from assets/fonts/Orbitron-Regular.ttf (its
TrueType outline, flattened) and filled with exact horizontal and 16-fold vertical
coverage, so every size is drawn from the outline, not scaled from a bigger picture.

Writes one .ico with the sizes 16, 24, 32, 48 and 64 as 32-bit bitmaps (the form every
Windows version and Wine read) and 256 as a PNG. Deterministic: the same bytes every
run, with nothing but the standard library.

Usage: python3 scripts/icon.py [assets/zorvantis.ico] [assets/fonts/Orbitron-Regular.ttf]
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SUB = 16  # vertical samples per pixel row
LETTER = 0.56  # the letter's height against the icon's

# The window's palette (launcher/ui/theme.h), as RGB.
BACKGROUND = (0x07, 0x09, 0x0D)  # kBackground
CARD = (0x0B, 0x12, 0x20)  # kCard
EDGE = (0x1C, 0x2A, 0x40)  # kEdge
TEXT = (0xE8, 0xED, 0xF3)  # kText
ACCENT = (0x2F, 0x8C, 0xFF)  # kAccent, the wordmark's "//"
LIGHT_ACCENT = (0x5C, 0xAD, 0xFF)  # kLightAccent


# --- The letter from the font --------------------------------------------------------

class Font:
    """Just enough of a TrueType file to read one simple glyph's outline."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        count = struct.unpack_from(">H", self.data, 4)[0]
        self.tables = {}
        for i in range(count):
            tag, _, offset, length = struct.unpack_from(">4sIII", self.data, 12 + 16 * i)
            self.tables[tag.decode("latin-1")] = (offset, length)
        head = self.tables["head"][0]
        self.units = struct.unpack_from(">H", self.data, head + 18)[0]
        self.long_loca = struct.unpack_from(">h", self.data, head + 50)[0] == 1

    def glyph_index(self, char):
        """The glyph of char from the Unicode BMP cmap subtable (format 4)."""
        cmap = self.tables["cmap"][0]
        for i in range(struct.unpack_from(">H", self.data, cmap + 2)[0]):
            platform, encoding, offset = struct.unpack_from(">HHI", self.data, cmap + 4 + 8 * i)
            sub = cmap + offset
            if (platform, encoding) in ((3, 1), (0, 3)) and struct.unpack_from(">H", self.data, sub)[0] == 4:
                return self._format4(sub, ord(char))
        raise ValueError("the font has no Unicode BMP character map")

    def _format4(self, sub, code):
        segs = struct.unpack_from(">H", self.data, sub + 6)[0] // 2
        ends = sub + 14
        starts = ends + 2 * segs + 2
        deltas = starts + 2 * segs
        ranges = deltas + 2 * segs
        for s in range(segs):
            end, start = struct.unpack_from(">H", self.data, ends + 2 * s)[0], struct.unpack_from(">H", self.data, starts + 2 * s)[0]
            if start <= code <= end:
                delta = struct.unpack_from(">h", self.data, deltas + 2 * s)[0]
                range_offset = struct.unpack_from(">H", self.data, ranges + 2 * s)[0]
                if range_offset == 0:
                    return (code + delta) & 0xFFFF
                at = ranges + 2 * s + range_offset + 2 * (code - start)
                glyph = struct.unpack_from(">H", self.data, at)[0]
                return (glyph + delta) & 0xFFFF if glyph else 0
        return 0

    def contours(self, glyph):
        """The glyph's closed contours as lists of (x, y) in font units, curves flattened."""
        loca = self.tables["loca"][0]
        if self.long_loca:
            start, end = struct.unpack_from(">II", self.data, loca + 4 * glyph)
        else:
            start, end = (2 * v for v in struct.unpack_from(">HH", self.data, loca + 2 * glyph))
        at = self.tables["glyf"][0] + start
        count = struct.unpack_from(">h", self.data, at)[0]
        if count < 0:
            raise ValueError("composite glyphs are not read here")
        end_points = struct.unpack_from(">%dH" % count, self.data, at + 10)
        at += 10 + 2 * count
        at += 2 + struct.unpack_from(">H", self.data, at)[0]  # instructions
        total = end_points[-1] + 1 if count else 0
        flags = []
        while len(flags) < total:
            flag = self.data[at]
            at += 1
            flags.append(flag)
            if flag & 8:
                flags.extend([flag] * self.data[at])
                at += 1
        xs, at = self._coords(flags, at, 2, 16)
        ys, at = self._coords(flags, at, 4, 32)
        out, first = [], 0
        for last in end_points:
            points = [(xs[i], ys[i], flags[i] & 1) for i in range(first, last + 1)]
            out.append(flatten(points))
            first = last + 1
        return out

    def _coords(self, flags, at, short_bit, same_bit):
        values, v = [], 0
        for flag in flags:
            if flag & short_bit:
                delta = self.data[at]
                at += 1
                v += delta if flag & same_bit else -delta
            elif not flag & same_bit:
                v += struct.unpack_from(">h", self.data, at)[0]
                at += 2
            values.append(v)
        return values, at


def flatten(points, steps=12):
    """A TrueType contour (on- and off-curve points) as a polygon."""
    # Two off-curve points in a row have an implied on-curve point between them.
    full = []
    for i, (x, y, on) in enumerate(points):
        px, py, pon = points[i - 1]
        if not on and not pon:
            full.append(((px + x) / 2, (py + y) / 2, 1))
        full.append((x, y, on))
    while not full[0][2]:
        full.append(full.pop(0))
    poly = []
    n = len(full)
    i = 0
    while i < n:
        x0, y0, _ = full[i]
        x1, y1, on1 = full[(i + 1) % n]
        poly.append((x0, y0))
        if on1:
            i += 1
            continue
        x2, y2, _ = full[(i + 2) % n]
        for k in range(1, steps):
            t = k / steps
            a, b, c = (1 - t) ** 2, 2 * t * (1 - t), t * t
            poly.append((a * x0 + b * x1 + c * x2, a * y0 + b * y1 + c * y2))
        i += 2
    return poly


# --- Filling shapes ------------------------------------------------------------------

def coverage(polys, size):
    """How much of each pixel of a size x size grid the polygons cover (non-zero rule),
    0..1, row by row from the top. Coordinates are pixels with y downwards."""
    edges = []
    for poly in polys:
        for i, (x0, y0) in enumerate(poly):
            x1, y1 = poly[(i + 1) % len(poly)]
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    cover = [[0.0] * size for _ in range(size)]
    for row in range(size):
        line = cover[row]
        for s in range(SUB):
            y = row + (s + 0.5) / SUB
            crossings = []
            for x0, y0, x1, y1 in edges:
                if (y0 <= y < y1) or (y1 <= y < y0):
                    x = x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                    crossings.append((x, 1 if y1 > y0 else -1))
            crossings.sort()
            winding = 0
            for i, (x, w) in enumerate(crossings):
                before = winding
                winding += w
                if before == 0 and winding != 0:
                    start = x
                elif before != 0 and winding == 0:
                    add_span(line, start, x, size)
    return [[min(1.0, v / SUB) for v in line] for line in cover]


def add_span(line, a, b, size):
    """Adds the covered part of each pixel between x = a and x = b (one sample row)."""
    a, b = max(0.0, a), min(float(size), b)
    if b <= a:
        return
    first, last = int(a), min(size - 1, int(math.ceil(b)) - 1)
    for px in range(first, last + 1):
        line[px] += min(b, px + 1) - max(a, px)


def rounded_rect(x0, y0, x1, y1, r, clockwise=True, steps=16):
    """A rounded rectangle as a polygon; the other winding direction when not clockwise."""
    poly = []
    corners = ((x1 - r, y0 + r, -90), (x1 - r, y1 - r, 0), (x0 + r, y1 - r, 90), (x0 + r, y0 + r, 180))
    for cx, cy, start in corners:
        for k in range(steps + 1):
            a = math.radians(start + 90 * k / steps)
            poly.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return poly if clockwise else poly[::-1]


# --- The icon ------------------------------------------------------------------------

def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def piecewise(anchors):
    """The map through (from, to) anchor pairs, linear between them."""
    anchors = sorted(anchors)

    def f(v):
        for (a0, b0), (a1, b1) in zip(anchors, anchors[1:]):
            if v <= a1:
                return b0 + (v - a0) * (b1 - b0) / (a1 - a0)
        return anchors[-1][1]
    return f


def bar_levels(contours, bottom, top):
    """The inner edges of the bars: the horizontal outline edges nearest the middle
    above it and below it, in font units."""
    flat = {y0 for c in contours for (_, y0), (_, y1) in zip(c, c[1:] + c[:1]) if y0 == y1}
    middle = (top + bottom) / 2
    return min(y for y in flat if y > middle), max(y for y in flat if y < middle)


def letter(font, size):
    """The "Z" placed on the icon: its polygons in pixels, and the rows (in pixels) where
    its diagonal starts and ends, between the top and the bottom bar.

    The outline is fitted to the pixel grid the way a font's hints would: the letter's
    edges and the bars' inner edges fall on whole pixels, and a bar is at least one
    pixel thick, so the bars stay sharp and the letter legible at 16 pixels."""
    contours = font.contours(font.glyph_index("Z"))
    xs = [x for c in contours for x, _ in c]
    ys = [y for c in contours for _, y in c]
    left, right, bottom, top = min(xs), max(xs), min(ys), max(ys)
    upper, lower = bar_levels(contours, bottom, top)
    height = round(LETTER * size)
    width = round(height * (right - left) / (top - bottom))
    bar = max(1, round(height * (top - upper) / (top - bottom)))
    ox, oy = (size - width) // 2, (size - height) // 2
    map_x = piecewise([(left, ox), (right, ox + width)])
    map_y = piecewise([(top, oy), (upper, oy + bar), (lower, oy + height - bar), (bottom, oy + height)])
    polys = [[(map_x(x), map_y(y)) for x, y in c] for c in contours]
    return polys, oy + bar, oy + height - bar


def draw(font, size):
    """The icon at size x size as rows of RGBA bytes, top row first."""
    radius = size * 0.2
    square = coverage([rounded_rect(0, 0, size, size, radius)], size)
    ring_width = max(1.0, size / 40)
    inner = rounded_rect(ring_width, ring_width, size - ring_width, size - ring_width, radius - ring_width, False)
    ring = coverage([rounded_rect(0, 0, size, size, radius), inner], size)
    polys, diag_top, diag_bottom = letter(font, size)
    z = coverage(polys, size)
    rows = []
    for y in range(size):
        row = bytearray()
        t = (y + 0.5) / size
        ground = mix(CARD, BACKGROUND, t)
        # The diagonal's rows take the accent; a pixel row it shares with a bar blends.
        accent_share = max(0.0, min(y + 1, diag_bottom) - max(y, diag_top))
        ink = mix(TEXT, mix(ACCENT, LIGHT_ACCENT, 0.5), accent_share)
        for x in range(size):
            c = mix(ground, EDGE, ring[y][x])
            c = mix(c, ink, z[y][x])
            alpha = square[y][x]
            row.extend(max(0, min(255, int(v + 0.5))) for v in c)
            row.append(max(0, min(255, int(alpha * 255 + 0.5))))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows, size):
    """An icon image as Windows keeps it: a 32-bit BGRA bitmap, bottom row first, of twice
    the height, and a 1-bit mask of the transparent pixels."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for r in reversed(rows):
        for x in range(size):
            red, green, blue, alpha = r[4 * x:4 * x + 4]
            colour += bytes((blue, green, red, alpha))
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(rows):
        bits = bytearray(stride)
        for x in range(size):
            if r[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def ico(images):
    """images: (size, bytes) in order. The directory, then the images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "assets/zorvantis.ico"
    font = Font(sys.argv[2] if len(sys.argv) > 2 else "assets/fonts/Orbitron-Regular.ttf")
    images = []
    for size in SIZES:
        rows = draw(font, size)
        images.append((size, png(rows, size) if size >= 256 else dib(rows, size)))
    with open(out, "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
