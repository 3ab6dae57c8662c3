#!/usr/bin/env bash
# Pack serving side by side with the npm PMTiles reader, on the fixtures made from the real
# OpenStreetMap extracts:
#   1. every tile of every fixture (and a viewport mix with tiles outside the data) is read by
#      both readers, and the bytes must be identical;
#   2. tiles per second over a realistic viewport mix: ours through the pack scheme handler on
#      one thread and on all cores, the npm reader in node on its one thread.
# Usage: bench/map/run.sh [BUILD_DIR]     (default build/default; npm install happens here)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
fixtures=$build/fixtures/pmtiles
bench=$build/bench/map/bench_map_pack
cores=$(nproc)

cmake --build "$build" --target pmtiles_fixtures bench_map_pack >/dev/null
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== identical bytes: our reader (through the pack scheme) and the npm reader"
for archive in "$fixtures"/*.pmtiles; do
  { cut -f1-3 "$archive.tiles.tsv" | tr '\t' ' '; python3 "$here/viewport_mix.py" "$archive" 2000; } >"$work/list.txt"
  "$bench" dump "$archive" "$work/list.txt" >"$work/ours.txt"
  node "$here/npm_reader.mjs" dump "$archive" "$work/list.txt" >"$work/npm.txt"
  if cmp -s "$work/ours.txt" "$work/npm.txt"; then
    echo "  identical  $(basename "$archive"): $(grep -c ' 200 ' "$work/ours.txt") tiles, $(grep -c ' 204 ' "$work/ours.txt") absent"
  else
    echo "  DIFFERENT  $(basename "$archive")"; diff <(cut -c1-120 "$work/ours.txt") <(cut -c1-120 "$work/npm.txt") | head; exit 1
  fi
done

echo "== tiles per second over a viewport mix ($cores cores, load average $(cut -d' ' -f1 /proc/loadavg) at start)"
for name in neubrandenburg-gzip-gzip-leaf0 neubrandenburg-none-none-leaf0 neubrandenburg-gzip-gzip-leaf16; do
  archive=$fixtures/$name.pmtiles
  python3 "$here/viewport_mix.py" "$archive" 20000 >"$work/mix.txt"
  {
    "$bench" throughput "$archive" "$work/mix.txt" 1 5
    "$bench" throughput "$archive" "$work/mix.txt" "$cores" 5
    node "$here/npm_reader.mjs" throughput "$archive" "$work/mix.txt" 1
  } >"$work/figures.jsonl"
  python3 - "$name" "$work/figures.jsonl" <<'PY'
import json, sys
name, rows = sys.argv[1], [json.loads(line) for line in open(sys.argv[2])]
npm = rows[-1]["tiles_per_second"]
print(f"  {name}")
for r in rows:
    print(f"    {r['reader']:<12} {r['threads']:>2} thread(s): {r['tiles_per_second']:>9,} tiles/s  "
          f"median {r['median_us']:>8.1f} us  p99 {r['p99_us']:>9.1f} us  {r['tiles_per_second'] / npm:6.1f}x npm")
PY
done
