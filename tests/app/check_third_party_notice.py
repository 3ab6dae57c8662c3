#!/usr/bin/env python3
"""Checks the built THIRD-PARTY.md: it names every package of the page's lockfile that ships in
the bundle, and the Debian package of every library the shipped programs (the executable and the
desktop window's module) link directly.
Usage: check_third_party_notice.py NOTICE LOCKFILE PROGRAM [PROGRAM...]   (LOCKFILE may be "")"""

import json
import os
import subprocess
import sys


def needed_libraries(executable):
    dynamic = subprocess.run(["readelf", "-d", executable], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]


# Runtimes of the sanitizer builds, which test the program and never ship.
SANITIZER_RUNTIMES = ("libasan.so", "libtsan.so", "libubsan.so", "liblsan.so")


def packages_of(libraries):
    """The Debian package of each library (None where no package has it), in one dpkg query: each
    query reads the whole package database."""
    found = subprocess.run(["dpkg", "-S", *libraries], capture_output=True, text=True)
    owners = {library: [] for library in libraries}
    for line in found.stdout.splitlines():
        package, path = line.split(": ", 1)
        for library in libraries:
            if path.endswith("/" + library):
                owners[library].append((package.split(":")[0], path))
    # The native architecture's copy, not a multilib one (libc6-i386 also has a libm.so.6).
    machine = f"/{os.uname().machine}-linux-gnu/"
    packages = {}
    for library, candidates in owners.items():
        native = [package for package, path in candidates if machine in path]
        packages[library] = (native or [package for package, _ in candidates] or [None])[0]
    return packages


def main():
    notice_path, lock_path, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(notice_path, encoding="utf-8") as notice_file:
        notice = notice_file.read()
    missing = []
    needed = {library for program in programs for library in needed_libraries(program)}
    libraries = sorted(library for library in needed if not library.startswith(SANITIZER_RUNTIMES))
    for library, package in packages_of(libraries).items():
        if package is None or f"| {package} |" not in notice:
            missing.append(f"{library} (package {package})")
    if lock_path and os.path.exists(lock_path):
        with open(lock_path, encoding="utf-8") as lock:
            for location, entry in json.load(lock).get("packages", {}).items():
                if location and not entry.get("dev") and not entry.get("devOptional"):
                    name = entry.get("name") or location.rsplit("node_modules/", 1)[-1]
                    if f"| {name} | {entry.get('version', '')} |" not in notice:
                        missing.append(f"npm {name}")
    if missing:
        print("THIRD-PARTY.md does not name: " + ", ".join(missing))
        return 1
    print("THIRD-PARTY.md names every linked library and bundled package")
    return 0


if __name__ == "__main__":
    sys.exit(main())
