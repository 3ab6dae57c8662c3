#!/usr/bin/env python3
"""Writes the keyed-archive fixtures of the instruments tests with python's plistlib.

Each fixture is the binary property list an NSKeyedArchiver-style archive of one value must be:
{"$archiver", "$version", "$top" {"root": UID 1}, "$objects" ["$null", ...]}, keys in that order.
Run once from this folder; the outputs are committed.
"""
import plistlib
from plistlib import UID


def archive(objects):
    document = {
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": UID(1)},
        "$objects": ["$null"] + objects,
    }
    return plistlib.dumps(document, fmt=plistlib.FMT_BINARY, sort_keys=False)


def dictionary(entries):
    # dictionary object, its keys, its values, then the shared class object
    count = len(entries)
    keys = [UID(2 + i) for i in range(count)]
    values = [UID(2 + count + i) for i in range(count)]
    klass = UID(2 + 2 * count)
    return [{"$class": klass, "NS.keys": keys, "NS.objects": values}] + [k for k, _ in entries] + [
        v for _, v in entries] + [{"$classes": ["NSDictionary"], "$classname": "NSDictionary"}]


FIXTURES = {
    "text_selector.bin": ["simulateLocationWithLatitude:longitude:"],
    "real_latitude.bin": [48.856614],
    "real_negative_zero.bin": [-0.0],
    "real_min_longitude.bin": [-180.0],
    "capabilities.bin": dictionary([("com.apple.private.DTXBlockCompression", 0),
                                    ("com.apple.private.DTXConnection", 1)]),
}

for name, objects in FIXTURES.items():
    with open(name, "wb") as out:
        out.write(archive(objects))
