#!/usr/bin/env python3
"""Converts an MBTiles file into a PMTiles version 3 archive: the map-pack fixtures, and the map
packs that tools/regionpack installs.

Options choose the internal (directory and metadata) compression, the tile compression and the
number of entries per leaf directory, so the fixtures cover every layout the pack reader must
handle. Beside the archive it writes (unless --no-listing) <archive>.tiles.tsv: one line "z x y length crc32" per tile
of the source, over the tile's uncompressed bytes, so readers can be checked against the source.
"""

import argparse
import gzip
import json
import sqlite3
import struct
import zlib

HEADER_BYTES = 127
COMPRESSION = {"none": 1, "gzip": 2}
TILE_TYPE_MVT = 1
ATTRIBUTION = '<a href="https://www.openstreetmap.org/copyright">&copy; OpenStreetMap contributors</a>'


def rotate(size, x, y, rx, ry):
    if ry == 0:
        if rx == 1:
            x = size - 1 - x
            y = size - 1 - y
        x, y = y, x
    return x, y


def tile_id(z, x, y):
    first = ((1 << (2 * z)) - 1) // 3
    position = 0
    s = (1 << z) // 2
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        position += s * s * ((3 * rx) ^ ry)
        x, y = rotate(s, x, y, rx, ry)
        s //= 2
    return first + position


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def encode_directory(entries):
    """entries: list of (tile_id, offset, length, run_length), sorted by tile id."""
    out = bytearray(varint(len(entries)))
    last = 0
    for tid, _, _, _ in entries:
        out += varint(tid - last)
        last = tid
    for _, _, _, run in entries:
        out += varint(run)
    for _, _, length, _ in entries:
        out += varint(length)
    for i, (_, offset, _, _) in enumerate(entries):
        follows = i > 0 and offset == entries[i - 1][1] + entries[i - 1][2]
        out += varint(0 if follows else offset + 1)
    return bytes(out)


def compress(data, kind):
    # mtime=0 keeps the fixtures byte-identical from run to run.
    return gzip.compress(data, mtime=0) if kind == "gzip" else data


def plain_tile(data):
    return gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data


def read_mbtiles(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    metadata = dict(db.execute("SELECT name, value FROM metadata"))
    tiles = {}
    for z, column, row, data in db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"):
        y = (1 << z) - 1 - row  # MBTiles rows count from the south
        tiles[tile_id(z, column, y)] = (z, column, y, plain_tile(bytes(data)))
    db.close()
    return metadata, tiles


def build_directories(entries, internal, leaf_size):
    if leaf_size <= 0:
        return compress(encode_directory(entries), internal), b""
    root, leaves = [], bytearray()
    for start in range(0, len(entries), leaf_size):
        chunk = entries[start:start + leaf_size]
        leaf = compress(encode_directory(chunk), internal)
        root.append((chunk[0][0], len(leaves), len(leaf), 0))
        leaves += leaf
    return compress(encode_directory(root), internal), bytes(leaves)


def e7(value):
    return int(round(float(value) * 10_000_000))


def convert(source, target, internal, tile_compression, leaf_size, listing=True):
    metadata, tiles = read_mbtiles(source)

    # Tile data in tile-id order; identical contents stored once, consecutive repeats as runs.
    data = bytearray()
    stored = {}  # uncompressed content -> (offset, stored length)
    entries = []
    for tid in sorted(tiles):
        plain = tiles[tid][3]
        if plain not in stored:
            packed = compress(plain, tile_compression)
            stored[plain] = (len(data), len(packed))
            data += packed
        offset, length = stored[plain]
        if entries and entries[-1][0] + entries[-1][3] == tid and entries[-1][1] == offset:
            last = entries[-1]
            entries[-1] = (last[0], last[1], last[2], last[3] + 1)
        else:
            entries.append((tid, offset, length, 1))

    root, leaves = build_directories(entries, internal, leaf_size)
    meta = {
        "name": metadata.get("name", "fixture"),
        "attribution": metadata.get("attribution", ATTRIBUTION),
        "description": metadata.get("description", ""),
        "version": metadata.get("version", "1"),
        "type": metadata.get("type", "baselayer"),
    }
    if "json" in metadata:
        meta.update(json.loads(metadata["json"]))
    meta_bytes = compress(json.dumps(meta, separators=(",", ":")).encode(), internal)

    bounds = [float(v) for v in metadata.get("bounds", "-180,-85,180,85").split(",")]
    center = metadata.get("center", "").split(",")
    if len(center) != 3:
        center = [(bounds[0] + bounds[2]) / 2, (bounds[1] + bounds[3]) / 2, 0]
    zooms = [t[0] for t in tiles.values()]

    root_offset = HEADER_BYTES
    meta_offset = root_offset + len(root)
    leaf_offset = meta_offset + len(meta_bytes)
    data_offset = leaf_offset + len(leaves)
    header = b"PMTiles" + struct.pack(
        "<BQQQQQQQQQQQBBBBBBiiiiBii", 3,
        root_offset, len(root), meta_offset, len(meta_bytes), leaf_offset, len(leaves),
        data_offset, len(data), len(tiles), len(entries), len(stored),
        1, COMPRESSION[internal], COMPRESSION[tile_compression], TILE_TYPE_MVT,
        min(zooms), max(zooms), e7(bounds[0]), e7(bounds[1]), e7(bounds[2]), e7(bounds[3]),
        int(float(center[2])), e7(center[0]), e7(center[1]))
    assert len(header) == HEADER_BYTES
    with open(target, "wb") as out:
        out.write(header + root + meta_bytes + leaves + data)

    if not listing:
        return
    with open(f"{target}.tiles.tsv", "w") as out:
        for tid in sorted(tiles):
            z, x, y, plain = tiles[tid]
            out.write(f"{z}\t{x}\t{y}\t{len(plain)}\t{zlib.crc32(plain)}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="MBTiles file")
    parser.add_argument("target", help="PMTiles file to write")
    parser.add_argument("--internal", choices=COMPRESSION, default="gzip", help="directory and metadata compression")
    parser.add_argument("--tiles", choices=COMPRESSION, default="gzip", help="tile compression")
    parser.add_argument("--leaf-size", type=int, default=0, help="entries per leaf directory (0: root only)")
    parser.add_argument("--no-listing", dest="listing", action="store_false", help="write no <archive>.tiles.tsv")
    args = parser.parse_args()
    convert(args.source, args.target, args.internal, args.tiles, args.leaf_size, args.listing)


if __name__ == "__main__":
    main()
