#!/usr/bin/env python3
"""Writes THIRD-PARTY.md, the notice of the open-source components that ship with Korvane:
the native libraries the executable links (third_party/native-components.tsv), the npm packages
bundled into the page (every package of web/package-lock.json that is not only for development),
the files the page build makes from Debian or npm sources (third_party/page-assets.tsv), and the
data and typefaces. Usage: third_party_notice.py OUTPUT [--lock web/package-lock.json]"""

import argparse
import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def table_rows(path):
    """The four-column rows of a tab-separated table; none when the file is missing."""
    if not path or not os.path.exists(path):
        return []
    rows = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, package, licence, use = line.split("\t")
            rows.append((name, package, licence, use))
    return rows


def page_packages(lock_path):
    if not lock_path or not os.path.exists(lock_path):
        return []
    with open(lock_path, encoding="utf-8") as lock:
        packages = json.load(lock).get("packages", {})
    bundled = {}
    for location, entry in packages.items():
        if not location or entry.get("dev") or entry.get("devOptional"):
            continue
        name = entry.get("name") or location.rsplit("node_modules/", 1)[-1]
        bundled[(name, entry.get("version", ""))] = entry.get("license", "see the package")
    return sorted((name, version, licence) for (name, version), licence in bundled.items())


def render(native, page, assets=()):
    lines = ["# Third-party components", "",
             "Korvane is built on the open-source components below. Each keeps its own licence;",
             "the full licence texts ship with the components (for the native libraries, in",
             "/usr/share/doc/<package>/copyright of the Debian package named).", "",
             "## Native libraries", "", "| component | Debian package | licence | how it is used |",
             "|---|---|---|---|"]
    lines += [f"| {name} | {package} | {licence} | {use} |" for name, package, licence, use in native]
    lines += ["", "## Page (npm packages in the page bundle)", ""]
    if page:
        lines += ["| package | version | licence |", "|---|---|---|"]
        lines += [f"| {name} | {version} | {licence} |" for name, version, licence in page]
    else:
        lines += ["This build embeds no page bundle."]
    if assets:
        lines += ["", "## Page files made from packages", "", "| component | source | licence | what the page makes of it |",
                  "|---|---|---|---|"]
        lines += [f"| {name} | {source} | {licence} | {use} |" for name, source, licence, use in assets]
    lines += ["", "## Data", "",
              "- Road packs and map packs made from OpenStreetMap data: © OpenStreetMap contributors,",
              "  available under the Open Database License (ODbL) 1.0.",
              "- Typefaces: see the @fontsource packages above (SIL Open Font License 1.1).", ""]
    return "\n".join(lines)


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=folder, delete=False) as temporary:
        temporary.write(text)
        temporary.flush()
        os.fsync(temporary.fileno())
    os.replace(temporary.name, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output")
    parser.add_argument("--lock", default=os.path.join(ROOT, "web", "package-lock.json"))
    parser.add_argument("--native", default=os.path.join(ROOT, "third_party", "native-components.tsv"))
    parser.add_argument("--assets", default=os.path.join(ROOT, "third_party", "page-assets.tsv"))
    arguments = parser.parse_args()
    write_atomically(arguments.output,
                     render(table_rows(arguments.native), page_packages(arguments.lock),
                            table_rows(arguments.assets)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
