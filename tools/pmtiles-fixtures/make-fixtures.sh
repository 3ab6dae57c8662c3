#!/usr/bin/env bash
# Builds the PMTiles fixtures from the real OpenStreetMap extracts: tilemaker turns each extract
# into MBTiles (OpenMapTiles schema), and mbtiles_to_pmtiles.py writes one archive per layout.
#
# Usage: make-fixtures.sh OUTPUT_DIR     (KORVANE_OSM_DATA overrides ../shared/data/osm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: make-fixtures.sh OUTPUT_DIR}
data=${KORVANE_OSM_DATA:-$root/../shared/data/osm}

command -v tilemaker >/dev/null || { echo "make-fixtures: tilemaker is not installed" >&2; exit 1; }
[ -d "$data" ] || { echo "make-fixtures: no extracts in $data" >&2; exit 1; }

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# internal compression, tile compression, entries per leaf directory (0: root only)
layouts=("none none 0" "gzip gzip 0" "gzip gzip 16" "none gzip 5")

for extract in "$data"/*.osm.pbf; do
  area=$(basename "$extract" .osm.pbf)
  area=${area%%-[0-9]*}  # drop a snapshot date
  "$here/extract-to-mbtiles.sh" "$extract" "$work/$area.mbtiles" 2
  for layout in "${layouts[@]}"; do
    read -r internal tiles leaf <<<"$layout"
    python3 "$here/mbtiles_to_pmtiles.py" "$work/$area.mbtiles" "$out/$area-$internal-$tiles-leaf$leaf.pmtiles" \
      --internal "$internal" --tiles "$tiles" --leaf-size "$leaf"
  done
done
echo "make-fixtures: wrote $(ls "$out"/*.pmtiles | wc -l) archives to $out"
