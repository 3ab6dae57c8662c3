#!/usr/bin/env bash
# Turns one OpenStreetMap extract (.osm.pbf) into vector tiles in the OpenMapTiles schema, as
# MBTiles: tilemaker with its OpenMapTiles example profile, without the layers that need
# shapefiles (ocean, land cover at low zoom) that are not at hand. The page's style draws this
# schema; mbtiles_to_pmtiles.py beside this script turns the result into a PMTiles pack.
#
# Usage: extract-to-mbtiles.sh EXTRACT.osm.pbf OUTPUT.mbtiles [THREADS]
# TILEMAKER names the program (default: tilemaker from the PATH).
set -euo pipefail
extract=$(realpath "${1:?usage: extract-to-mbtiles.sh EXTRACT.osm.pbf OUTPUT.mbtiles [THREADS]}")
output=$(realpath -m "${2:?usage: extract-to-mbtiles.sh EXTRACT.osm.pbf OUTPUT.mbtiles [THREADS]}")
threads=${3:-2}
tilemaker=${TILEMAKER:-tilemaker}
examples=/usr/share/doc/tilemaker/examples

command -v "$tilemaker" >/dev/null || { echo "extract-to-mbtiles: $tilemaker is not installed" >&2; exit 1; }
[ -f "$examples/config-openmaptiles.json" ] || { echo "extract-to-mbtiles: no tilemaker profile in $examples" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$examples/config-openmaptiles.json" "$work/config.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["layers"] = {name: layer for name, layer in config["layers"].items() if "source" not in layer}
json.dump(config, open(sys.argv[2], "w"), indent=1)
PY
cp "$examples/process-openmaptiles.lua" "$work/process.lua"
rm -f "$output"
(cd "$work" && "$tilemaker" --input "$extract" --output "$output" --config config.json \
    --process process.lua --threads "$threads" >"$work/tilemaker.log" 2>&1) || { cat "$work/tilemaker.log" >&2; exit 1; }
