#!/usr/bin/env python3
"""Draws the window's backdrop: a dark blue night landscape, darker to the left where
the news card sits. A sky gradient, a few hundred stars, a haze near the horizon and
four ridges of seeded noise, nearer ones darker. Deterministic: the same bytes every
run. Writes an 8-bit RGB PNG of 1672 x 941 pixels with nothing but the standard
library.

Usage: python3 scripts/backdrop.py [assets/backdrop.png]
"""
import math
import random
import struct
import sys
import zlib

W, H = 1672, 941
SEED = 20261215


def smooth_noise(rng, length, step):
    """Value noise along x: random heights every `step` pixels, eased between."""
    knots = [rng.random() for _ in range(length // step + 3)]
    out = []
    for x in range(length):
        i, f = divmod(x / step, 1.0)
        i = int(i)
        t = f * f * (3 - 2 * f)
        out.append(knots[i] * (1 - t) + knots[i + 1] * t)
    return out


def ridge(rng, base, amplitude):
    """A ridge line: heights in pixels from the top, three octaves of noise."""
    octaves = [(smooth_noise(rng, W, 260), 1.0), (smooth_noise(rng, W, 90), 0.45), (smooth_noise(rng, W, 28), 0.18)]
    total = sum(weight for _, weight in octaves)
    return [base - amplitude * sum(n[x] * w for n, w in octaves) / total for x in range(W)]


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "assets/backdrop.png"
    rng = random.Random(SEED)
    zenith, horizon = (4, 7, 16), (22, 42, 78)
    # Ridges from far to near: (base line, height, colour).
    layers = [
        (ridge(rng, 640, 190), (15, 27, 50)),
        (ridge(rng, 720, 170), (10, 19, 37)),
        (ridge(rng, 810, 150), (7, 13, 26)),
        (ridge(rng, 900, 120), (4, 8, 16)),
    ]
    stars = {}
    for _ in range(420):
        x, y = rng.randrange(W), rng.randrange(int(H * 0.62))
        stars[(x, y)] = rng.uniform(0.25, 1.0)

    rows = bytearray()
    for y in range(H):
        rows.append(0)  # filter: none
        sky_t = min(1.0, (y / (H * 0.72)) ** 1.6)
        sky = mix(zenith, horizon, sky_t)
        for x in range(W):
            c = sky
            if (x, y) in stars:
                glow = stars[(x, y)] * (1.0 - sky_t) * 200
                c = tuple(min(255.0, v + glow) for v in c)
            for line, colour in layers:
                if y >= line[x]:
                    # Each ridge catches a little light along its crest.
                    rim = max(0.0, 1.0 - (y - line[x]) / 6.0) * 0.35
                    c = mix(colour, sky, rim)
            # Darker towards the left, where the news card sits.
            shade = 0.45 + 0.55 * (x / W) ** 0.8
            rows.extend(max(0, min(255, int(v * shade + 0.5))) for v in c)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
