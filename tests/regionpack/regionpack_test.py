#!/usr/bin/env python3
"""tools/regionpack end to end: run it on a real extract, then ask korvane what it reads.

CTest passes REGIONPACK (the script), KORVANE_BIN, KORVANE_PACKBUILD and REGIONPACK_EXTRACT.
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REGIONPACK = os.environ["REGIONPACK"]
KORVANE = os.environ["KORVANE_BIN"]
EXTRACT = os.environ["REGIONPACK_EXTRACT"]

# Two points in Liechtenstein with roads between them: Vaduz's centre and Schaan's.
VADUZ = {"latitude": 47.1410, "longitude": 9.5215}
SCHAAN = {"latitude": 47.1665, "longitude": 9.5095}


def metres_between(a, b):
    lat1, lat2 = math.radians(a["latitude"]), math.radians(b["latitude"])
    dlat, dlon = lat2 - lat1, math.radians(b["longitude"] - a["longitude"])
    h = math.sin(dlat / 2) ** 2 + math.cos(lat1) * math.cos(lat2) * math.sin(dlon / 2) ** 2
    return 2 * 6_371_000 * math.asin(math.sqrt(h))


class RegionPack(unittest.TestCase):
    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="regionpack-test-"))
        self.packs = self.home / "packs"
        self.env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / "config"),
                        XDG_DATA_HOME=str(self.home / "data"), KORVANE_PACKS_DIR=str(self.packs))
        self.env.pop("KORVANE_ROAD_PACK", None)

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.home)], check=True)

    def regionpack(self, *args, env=None):
        return subprocess.run([REGIONPACK, *args], env=env or self.env, capture_output=True, text=True, timeout=600)

    def invoke(self, name, payload="{}"):
        answer = subprocess.run([KORVANE, "invoke", name, payload], env=self.env, capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(answer.returncode, 0, answer.stdout + answer.stderr)
        return json.loads(answer.stdout)

    def test_makes_packs_the_app_reads(self):
        # The folder comes from korvane itself, as a user's would.
        made = self.regionpack(EXTRACT, "--name", "Liechtenstein")
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertEqual(sorted(p.name for p in self.packs.iterdir()), ["liechtenstein.pmtiles", "liechtenstein.rgraph"])

        source = self.invoke("map_source")
        self.assertEqual(source["kind"], "pmtiles")
        self.assertEqual([pack["name"] for pack in source["packs"]], ["liechtenstein"])
        pack = source["packs"][0]
        self.assertEqual(pack["schema"], "openmaptiles")
        self.assertGreaterEqual(pack["max_zoom"], 14)
        west, south, east, north = pack["bounds"]
        for point in (VADUZ, SCHAAN):
            self.assertTrue(west < point["longitude"] < east and south < point["latitude"] < north, pack["bounds"])
        self.assertIn("OpenStreetMap", source["attribution"])

        plan = self.invoke("plan_route", json.dumps({"waypoints": [VADUZ, SCHAAN], "mode": "driving"}))
        self.assertEqual([leg["kind"] for leg in plan["legs"]], ["routed"])
        self.assertEqual(plan["pack"], "Liechtenstein")
        # Following the roads is longer than the straight line, and not absurdly so.
        straight = metres_between(VADUZ, SCHAAN)
        self.assertGreater(plan["length_m"], straight)
        self.assertLess(plan["length_m"], 2 * straight)
        self.assertGreater(len(plan["points"]), 10)

    def test_refuses_what_it_cannot_use(self):
        cut = self.home / "cut.osm.pbf"  # ways cut at the box: their outside nodes have no location
        subprocess.run(["osmium", "extract", "--strategy", "simple", "--bbox", "9.50,47.12,9.54,47.16", EXTRACT,
                        "-o", str(cut)], check=True, capture_output=True)
        not_a_folder = self.home / "file"
        not_a_folder.write_text("")
        cases = [
            ("no extract", [str(self.home / "missing.osm.pbf")], {}, "cannot read the extract"),
            ("not a PBF extract", [str(not_a_folder)], {}, "is not an .osm.pbf extract"),
            ("no tilemaker", [EXTRACT], {"TILEMAKER": str(self.home / "bin" / "tilemaker")}, "tilemaker is not installed"),
            ("extract without node locations", [str(cut)], {}, "--strategy complete_ways"),
            ("folder it cannot write", [EXTRACT, "--packs", str(not_a_folder / "packs")], {},
             "cannot write to the packs folder"),
            ("unknown option", [EXTRACT, "--zoom", "3"], {}, "unknown option --zoom"),
        ]
        for title, args, extra, message in cases:
            with self.subTest(title):
                refused = self.regionpack(*args, env=dict(self.env, **extra))
                self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
                self.assertIn(message, refused.stderr)
                self.assertFalse(self.packs.exists() and any(self.packs.iterdir()), "nothing is installed")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
