// The npm PMTiles reader over the same archive and tile list as bench_map_pack, with the same
// output, so run.sh can put the two side by side and check that they return the same bytes.
//
//   node npm_reader.mjs throughput ARCHIVE TILE_LIST ROUNDS
//   node npm_reader.mjs dump ARCHIVE TILE_LIST
//   node npm_reader.mjs metadata ARCHIVE
//
// Tiles are asked for one after another, as one map view does; the pack is opened (header and
// root directory read) before the clock starts.

import fs from "node:fs";
import { PMTiles } from "pmtiles";

// Positional reads of a local file, the way the reader's own file sources work.
class FileSource {
  constructor(path) {
    this.path = path;
    this.fd = fs.openSync(path, "r");
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const read = fs.readSync(this.fd, buffer, 0, length, offset);
    return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + read) };
  }
}

function readList(path) {
  return fs
    .readFileSync(path, "utf8")
    .split("\n")
    .filter((line) => line.trim())
    .map((line) => line.trim().split(/\s+/).map(Number));
}

async function dump(archive, tiles) {
  const pmtiles = new PMTiles(new FileSource(archive));
  const lines = [];
  for (const [z, x, y] of tiles) {
    const tile = await pmtiles.getZxy(z, x, y);
    const status = tile ? 200 : 204;
    const hex = tile ? Buffer.from(tile.data).toString("hex") : "";
    lines.push(`${z}/${x}/${y} ${status} ${hex}`);
  }
  process.stdout.write(lines.join("\n") + "\n");
}

async function throughput(archive, tiles, rounds) {
  const pmtiles = new PMTiles(new FileSource(archive));
  await pmtiles.getZxy(...tiles[0]);
  const latencies = [];
  let bytes = 0;
  const start = process.hrtime.bigint();
  for (let round = 0; round < rounds; round++) {
    for (const [z, x, y] of tiles) {
      const begin = process.hrtime.bigint();
      const tile = await pmtiles.getZxy(z, x, y);
      latencies.push(Number(process.hrtime.bigint() - begin) / 1000);
      if (tile) bytes += tile.data.byteLength;
    }
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  latencies.sort((a, b) => a - b);
  const at = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  console.log(
    JSON.stringify({
      reader: "npm pmtiles",
      threads: 1,
      tiles: latencies.length,
      seconds: Number(seconds.toFixed(3)),
      tiles_per_second: Math.round(latencies.length / seconds),
      median_us: Number(at(0.5).toFixed(2)),
      p99_us: Number(at(0.99).toFixed(2)),
      bytes,
    }),
  );
}

const [mode, archive, list, rounds] = process.argv.slice(2);
if (mode === "dump" && list) await dump(archive, readList(list));
else if (mode === "metadata" && archive) console.log(JSON.stringify(await new PMTiles(new FileSource(archive)).getMetadata()));
else if (mode === "throughput" && rounds) await throughput(archive, readList(list), Number(rounds));
else {
  console.error("usage: node npm_reader.mjs throughput ARCHIVE TILE_LIST ROUNDS | dump ARCHIVE TILE_LIST | metadata ARCHIVE");
  process.exit(2);
}
