#!/usr/bin/env python3
"""Writes the tile requests a map view makes while a user looks around a pack's area.

Each viewport is a 1920x1080 window of 512-pixel tiles (so 4 by 3 tiles, plus the partly visible
ones around them) at a zoom drawn from the zooms people use for a city (mostly 12 to 14), centred
on a random point of the pack's bounds. Tiles outside the pack's data are asked for too, as a
map view does. Usage: viewport_mix.py ARCHIVE COUNT [SEED] > tiles.txt
"""

import math
import random
import struct
import sys

VIEW_W, VIEW_H, TILE = 1920, 1080, 512
ZOOMS = [10, 11, 12, 12, 13, 13, 13, 14, 14, 14, 14]


def bounds_of(archive):
    with open(archive, "rb") as f:
        header = f.read(127)
    west, south, east, north = (v / 1e7 for v in struct.unpack_from("<iiii", header, 102))
    return west, south, east, north


def world_xy(lon, lat, z):
    n = 2 ** z
    x = (lon + 180) / 360 * n
    y = (1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * n
    return x, y


def main():
    archive, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 9)
    west, south, east, north = bounds_of(archive)
    written = 0
    while written < count:
        z = rng.choice(ZOOMS)
        cx, cy = world_xy(rng.uniform(west, east), rng.uniform(south, north), z)
        half_w, half_h = VIEW_W / TILE / 2, VIEW_H / TILE / 2
        for x in range(math.floor(cx - half_w), math.floor(cx + half_w) + 1):
            for y in range(math.floor(cy - half_h), math.floor(cy + half_h) + 1):
                if 0 <= x < 2 ** z and 0 <= y < 2 ** z and written < count:
                    print(z, x, y)
                    written += 1


if __name__ == "__main__":
    main()
