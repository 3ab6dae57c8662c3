#!/usr/bin/python3
"""Writes the map's signed-distance-field glyph ranges from Debian's Noto Sans.

    make-glyphs.py OUT_DIR

For each font stack, OUT_DIR/<stack>/<start>-<end>.pbf holds the glyphs of that range in the map
library's glyph format: 24 px glyphs with a 3 px buffer, each bitmap the signed distance to the
outline (edge at 191, 8 px to either side). The distances come from an 8x oversampled rendering.
The fonts' licence (the Debian copyright file, SIL Open Font License) is copied beside them.
fonts-noto-core ships Regular but no Medium, so Medium is Regular with its outline pushed outwards
by 0.4 px in the distance field.
"""
import os
import shutil
import sys

import freetype
import numpy as np
from scipy import ndimage

FONT = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"
LICENCE = "/usr/share/doc/fonts-noto-core/copyright"
# (stack name, how far the outline is pushed outwards, in pixels)
STACKS = [("Noto Sans Regular", 0.0), ("Noto Sans Medium", 0.4)]
RANGES = [0, 256, 512, 768, 7680, 8192]
SIZE = 24
BUFFER = 3
RADIUS = 8
CUTOFF = 0.25
OVERSAMPLE = 8


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire, payload):
    key = varint((number << 3) | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def zigzag(value):
    return (value << 1) ^ (value >> 63)


def sdf(coverage, embolden):
    """Distance field of a binary oversampled bitmap, sampled at the centres of SIZE-scale pixels."""
    inside = coverage > 127
    outside_distance = ndimage.distance_transform_edt(~inside)
    inside_distance = ndimage.distance_transform_edt(inside)
    signed = (outside_distance - inside_distance) / OVERSAMPLE - embolden
    centre = OVERSAMPLE // 2
    sampled = signed[centre::OVERSAMPLE, centre::OVERSAMPLE]
    values = 255 - 255 * (sampled / RADIUS + CUTOFF)
    return np.clip(np.round(values), 0, 255).astype(np.uint8)


def glyph(face, code, embolden):
    index = face.get_char_index(code)
    if index == 0 and code != 0:
        return None
    face.load_glyph(index, freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_NO_HINTING)
    advance = round(face.glyph.advance.x / 64 / OVERSAMPLE)
    face.glyph.render(freetype.FT_RENDER_MODE_NORMAL)
    bitmap = face.glyph.bitmap
    # The glyph's box in SIZE-scale pixels, rounded outwards, plus the buffer on every side.
    left = face.glyph.bitmap_left // OVERSAMPLE
    top = -(-face.glyph.bitmap_top // OVERSAMPLE)
    width = -(-(face.glyph.bitmap_left + bitmap.width) // OVERSAMPLE) - left if bitmap.width else 0
    height = top - (face.glyph.bitmap_top - bitmap.rows) // OVERSAMPLE if bitmap.rows else 0
    message = field(1, 0, code)
    if width and height:
        full_w, full_h = width + 2 * BUFFER, height + 2 * BUFFER
        canvas = np.zeros((full_h * OVERSAMPLE, full_w * OVERSAMPLE), np.uint8)
        rows = np.array(bitmap.buffer, np.uint8).reshape(bitmap.rows, bitmap.pitch)[:, : bitmap.width]
        x0 = face.glyph.bitmap_left - (left - BUFFER) * OVERSAMPLE
        y0 = (top + BUFFER) * OVERSAMPLE - face.glyph.bitmap_top
        canvas[y0 : y0 + bitmap.rows, x0 : x0 + bitmap.width] = rows
        message += field(2, 2, sdf(canvas, embolden).tobytes())
    message += field(3, 0, width) + field(4, 0, height)
    message += field(5, 0, zigzag(left)) + field(6, 0, zigzag(top - SIZE + 5)) + field(7, 0, advance)
    return message


def main():
    out = sys.argv[1]
    face = freetype.Face(FONT)
    face.set_char_size(SIZE * OVERSAMPLE * 64)
    for stack, embolden in STACKS:
        folder = os.path.join(out, stack)
        os.makedirs(folder, exist_ok=True)
        for start in RANGES:
            end = start + 255
            glyphs = [g for g in (glyph(face, code, embolden) for code in range(start, end + 1)) if g]
            body = field(1, 2, stack.encode()) + field(2, 2, f"{start}-{end}".encode())
            body += b"".join(field(3, 2, g) for g in glyphs)
            temporary = os.path.join(folder, f".{start}-{end}.pbf.tmp")
            with open(temporary, "wb") as handle:
                handle.write(field(1, 2, body))
            os.replace(temporary, os.path.join(folder, f"{start}-{end}.pbf"))
    # The fonts' licence travels with the glyphs drawn from them.
    shutil.copyfile(LICENCE, os.path.join(out, "LICENSE-Noto-Sans.txt"))
    print(f"make-glyphs: wrote {len(STACKS) * len(RANGES)} glyph ranges to {out}")


if __name__ == "__main__":
    main()
