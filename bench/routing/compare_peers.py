#!/usr/bin/python3
"""Side-by-side comparison of our router with routino, pgRouting and OSMnx.

On the same extract and the same seeded origin-destination pairs (junctions of the driving
network, written by routing_figures), each router finds the shortest driving route by distance
(one-way streets honoured, no road preferences: routino's highway and road-property preferences
are all set neutral). For each peer the script reports its whole-call time (what a caller waits
for: process start and database load for routino, the nearest-vertex look-ups and the query for
pgRouting, the nearest-node look-ups and the search for OSMnx) and, where the peer allows it, its
time for the query alone (routino's own step timings from the waypoint search to the combined
route; OSMnx's search without the look-ups; pgRouting builds its graph inside each query and gives
no separate figure), its ratio to ours, and how far the distances agree (median and worst
relative difference).

pgRouting runs on a private PostgreSQL cluster that this script creates in its work folder,
starts on a unix socket only, and stops again. Nothing here reaches the network.

  bench/routing/compare_peers.py [--build build/default] [--extract PATH] [--pairs N]
                                 [--work DIR] [--peers routino,pgrouting,osmnx]
"""

import argparse
import csv
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CAR_HIGHWAYS = ("motorway,motorway_link,trunk,trunk_link,primary,primary_link,secondary,secondary_link,"
                "tertiary,tertiary_link,unclassified,residential,service,living_street")
ROUTINO_HIGHWAYS = ["motorway", "trunk", "primary", "secondary", "tertiary", "unclassified", "residential",
                    "service", "track", "cycleway", "path", "steps", "ferry"]
# Routino's road properties; 50 % is no preference either way (its car profile prefers paved and
# multi-lane roads, which would bend a "shortest" route).
ROUTINO_PROPERTIES = ["paved", "multilane", "bridge", "tunnel", "footroute", "bicycleroute"]
PG_PORT = "54329"


def haversine_m(a, b):
    phi1, phi2 = math.radians(a[0]), math.radians(b[0])
    h = math.sin((phi2 - phi1) / 2) ** 2 + math.cos(phi1) * math.cos(phi2) * math.sin(math.radians(b[1] - a[1]) / 2) ** 2
    return 12742017.6 * math.asin(math.sqrt(h))


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def read_pairs(work):
    with open(work / "pairs.csv") as f:
        return [(int(r["index"]), (float(r["from_lat"]), float(r["from_lon"])), (float(r["to_lat"]), float(r["to_lon"])))
                for r in csv.DictReader(f)]


def read_ours(work):
    with open(work / "korvane_shortest.csv") as f:
        rows = list(csv.DictReader(f))
    return {int(r["index"]): (float(r["distance_m"]) if r["distance_m"] else None) for r in rows}, \
        [float(r["time_ms"]) for r in rows]


def routino_query_ms(log):
    """The query's own time from routino's --logtime lines: the steps from finding the waypoints
    to combining the route, without loading the database or writing the result."""
    total = 0.0
    for line in log.splitlines():
        if line.startswith("[") and "] Found " in line:
            minutes, seconds = line[1:line.index("]")].strip().split(":")
            total += (int(minutes) * 60 + float(seconds)) * 1000
    return total


def routino(extract, work, pairs):
    db = work / "routino"
    db.mkdir(exist_ok=True)
    out = work / "routino-out"
    out.mkdir(exist_ok=True)
    run(["planetsplitter", f"--dir={db}", "--prefix=x", "--prune-none", str(extract)])
    preferences = [f"--highway-{h}=100" for h in ROUTINO_HIGHWAYS] + [f"--property-{p}=50" for p in ROUTINO_PROPERTIES]
    distances, call_times, query_times = {}, [], []
    for index, a, b in pairs:
        result_file = out / "shortest-all.txt"
        result_file.unlink(missing_ok=True)
        command = ["routino-router", f"--dir={db}", "--prefix=x", "--transport=motorcar", "--shortest",
                   *preferences, f"--lat1={a[0]}", f"--lon1={a[1]}", f"--lat2={b[0]}", f"--lon2={b[1]}",
                   "--output-text-all", "--loggable", "--logtime"]
        start = time.perf_counter()
        result = subprocess.run(command, capture_output=True, text=True, cwd=out)
        call_times.append((time.perf_counter() - start) * 1000)
        query_times.append(routino_query_ms(result.stdout))
        points = []
        if result.returncode == 0 and result_file.exists():
            for line in result_file.read_text().splitlines():
                if line.startswith("#") or not line.strip():
                    continue
                fields = line.split()
                try:
                    points.append((float(fields[0]), float(fields[1])))
                except (ValueError, IndexError):
                    continue
        if len(points) >= 2:
            distances[index] = sum(haversine_m(p, q) for p, q in zip(points, points[1:]))
    return distances, call_times, query_times


class PrivateCluster:
    """A PostgreSQL cluster in the work folder, listening on a unix socket only."""

    def __init__(self, folder):
        self.folder = folder
        self.data = folder / "data"
        self.socket = folder / "socket"
        self.bin = Path("/usr/lib/postgresql/15/bin")
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []

    def __enter__(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        self.socket.mkdir(exist_ok=True)
        if self.as_user:
            shutil.chown(self.folder, "postgres")
            shutil.chown(self.socket, "postgres")
        run([*self.as_user, str(self.bin / "initdb"), "-D", str(self.data), "-A", "trust", "-U", "postgres"])
        run([*self.as_user, str(self.bin / "pg_ctl"), "-D", str(self.data), "-w", "-l", str(self.folder / "log"),
             "-o", f"-k {self.socket} -p {PG_PORT} -c listen_addresses=''", "start"])
        return self

    def __exit__(self, *exc):
        subprocess.run([*self.as_user, str(self.bin / "pg_ctl"), "-D", str(self.data), "-w", "-m", "fast", "stop"],
                       capture_output=True)


def pgrouting(extract, work, pairs):
    import psycopg2

    osm = work / "all.osm"
    run(["osmium", "cat", str(extract), "-o", str(osm), "--overwrite"])
    os.chmod(work, 0o755)
    os.chmod(osm, 0o644)
    with PrivateCluster(work / "pg") as cluster:
        run([*cluster.as_user, str(cluster.bin / "createdb"), "-h", str(cluster.socket), "-p", PG_PORT, "-U", "postgres", "routes"])
        connection = psycopg2.connect(dbname="routes", user="postgres", host=str(cluster.socket), port=PG_PORT)
        connection.autocommit = True
        cursor = connection.cursor()
        cursor.execute("CREATE EXTENSION postgis; CREATE EXTENSION pgrouting; CREATE EXTENSION hstore;")
        run(["osm2pgrouting", "--f", str(osm), "--conf", "/usr/share/osm2pgrouting/mapconfig_for_cars.xml",
             "--dbname", "routes", "--host", str(cluster.socket), "--port", PG_PORT, "--username", "postgres", "--clean"])
        edges_sql = ("SELECT gid AS id, source, target, "
                     "CASE WHEN cost < 0 THEN -1 ELSE length_m END AS cost, "
                     "CASE WHEN reverse_cost < 0 THEN -1 ELSE length_m END AS reverse_cost FROM ways")
        nearest = ("SELECT id FROM ways_vertices_pgr ORDER BY the_geom <-> ST_SetSRID(ST_Point(%s, %s), 4326) LIMIT 1")
        distances, call_times = {}, []
        for index, a, b in pairs:
            start = time.perf_counter()
            cursor.execute(nearest, (a[1], a[0]))
            source = cursor.fetchone()[0]
            cursor.execute(nearest, (b[1], b[0]))
            target = cursor.fetchone()[0]
            cursor.execute("SELECT max(agg_cost) FROM pgr_dijkstra(%s, %s, %s, directed => true)",
                           (edges_sql, source, target))
            row = cursor.fetchone()
            call_times.append((time.perf_counter() - start) * 1000)
            if row and row[0] is not None:
                distances[index] = float(row[0])
            elif source == target:
                distances[index] = 0.0
        connection.close()
    return distances, call_times, None


def osmnx(extract, work, pairs):
    import networkx
    import numpy
    import osmnx as ox

    car = work / "car.osm"
    run(["osmium", "tags-filter", str(extract), f"w/highway={CAR_HIGHWAYS}", "-o", str(car), "--overwrite"])
    graph = ox.graph_from_xml(str(car), simplify=True, retain_all=True)
    ids = list(graph.nodes)
    lat = numpy.array([graph.nodes[n]["y"] for n in ids])
    lon = numpy.array([graph.nodes[n]["x"] for n in ids])

    def nearest(point):
        d = (lat - point[0]) ** 2 + ((lon - point[1]) * math.cos(math.radians(point[0]))) ** 2
        return ids[int(d.argmin())]

    distances, call_times, query_times = {}, [], []
    for index, a, b in pairs:
        called = time.perf_counter()
        source, target = nearest(a), nearest(b)
        start = time.perf_counter()
        try:
            distances[index] = float(networkx.shortest_path_length(graph, source, target, weight="length"))
        except networkx.NetworkXNoPath:
            pass
        done = time.perf_counter()
        query_times.append((done - start) * 1000)
        call_times.append((done - called) * 1000)
    return distances, call_times, query_times


def summary(name, distances, call_times, query_times, ours, our_median_ms):
    differences = [abs(distances[i] - ours[i]) / distances[i]
                   for i in distances if ours.get(i) is not None and distances[i] > 0]
    call_median_ms = statistics.median(call_times)
    query_median_ms = statistics.median(query_times) if query_times else None
    compared_ms = query_median_ms if query_median_ms is not None else call_median_ms
    return {
        "peer": name,
        "call_median_ms": call_median_ms,
        "call_p95_ms": sorted(call_times)[int(0.95 * (len(call_times) - 1))],
        "query_median_ms": query_median_ms,
        "query_p95_ms": sorted(query_times)[int(0.95 * (len(query_times) - 1))] if query_times else None,
        "ratio_to_ours": compared_ms / our_median_ms,
        "ratio_measured_on": "query" if query_median_ms is not None else "call",
        "compared_pairs": len(differences),
        "median_relative_difference": statistics.median(differences) if differences else None,
        "worst_relative_difference": max(differences) if differences else None,
        "pairs_within_2_percent": int(sum(d <= 0.02 for d in differences)),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "default"))
    parser.add_argument("--extract", default=str(ROOT.parent / "shared" / "data" / "osm" / "neubrandenburg.osm.pbf"))
    parser.add_argument("--pairs", type=int, default=1000)
    parser.add_argument("--work")
    parser.add_argument("--peers", default="routino,pgrouting,osmnx")
    options = parser.parse_args()
    # The peers are not part of the everyday setup; this installs them when they are missing.
    subprocess.run([str(ROOT / "scripts" / "setup"), "routing-peers"], check=True)

    work = Path(options.work or tempfile.mkdtemp(prefix="korvane-peers-"))
    work.mkdir(parents=True, exist_ok=True)
    build = Path(options.build)
    extract = Path(options.extract).resolve()
    pack = work / "pack.rgraph"
    start = time.perf_counter()
    run([str(build / "tools" / "packbuild" / "packbuild"), str(extract), str(pack), "--built-unix", "0"])
    builder_s = time.perf_counter() - start
    run([str(build / "bench" / "routing" / "routing_figures"), "--pairs", str(options.pairs), "--out", str(work)],
        env={**os.environ, "KORVANE_BENCH_PACK": str(pack)})
    figures = json.loads((work / "korvane.json").read_text())
    figures["builder_s"] = builder_s
    pairs = read_pairs(work)
    ours, our_times = read_ours(work)
    our_median = statistics.median(our_times)

    peers = {"routino": routino, "pgrouting": pgrouting, "osmnx": osmnx}
    results = []
    for name in options.peers.split(","):
        try:
            distances, call_times, query_times = peers[name](extract, work, pairs)
            results.append(summary(name, distances, call_times, query_times, ours, our_median))
        except Exception as error:  # a missing peer is reported, the others still run
            results.append({"peer": name, "error": f"{type(error).__name__}: {error}"})
        print(json.dumps(results[-1]), file=sys.stderr)
    report = {"korvane": figures, "our_shortest_median_ms": our_median, "peers": results}
    (work / "peers.json").write_text(json.dumps(report, indent=2) + "\n")
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
