#!/usr/bin/env python3
"""Checks that every C and C++ unit in a dbgsym package was compiled with
the given flags, as each unit's DW_AT_producer records them. hardening-check
cannot decide this on Debian 12: it reports CET absent for every binary.

Usage: check_build_flags.py DBGSYM.deb FLAG...   (a flag matches as a prefix
of a recorded option, so -fcf-protection matches -fcf-protection=full)
"""
import pathlib
import re
import subprocess
import sys
import tempfile


def readelf(*args):
    return subprocess.run(["readelf", *args], check=True, capture_output=True,
                          text=True, errors="replace").stdout


def alt_strings(path):
    """The .debug_str of dwz's common file, by offset."""
    strings = {}
    for line in readelf("-z", "-p", ".debug_str", str(path)).splitlines():
        match = re.match(r"\s*\[\s*([0-9a-f]+)\]\s+(.*)$", line)
        if match:
            strings[int(match.group(1), 16)] = match.group(2)
    return strings


def producers(path, alt):
    for line in readelf("--debug-dump=info", str(path)).splitlines():
        if "DW_AT_producer" not in line:
            continue
        match = re.search(r"\(alt indirect string, offset: 0x([0-9a-f]+)\)", line)
        if match:
            yield alt.get(int(match.group(1), 16), "")
        else:
            yield line.split("):", 1)[-1].split(":", 1)[-1].strip()


def main():
    package, wanted = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["dpkg-deb", "-x", package, tree], check=True)
        root = pathlib.Path(tree, "usr/lib/debug")
        alt = {}
        for common in root.glob(".dwz/*/*"):
            alt.update(alt_strings(common))
        files = sorted(root.glob(".build-id/*/*.debug"))
        if not files:
            sys.exit(f"{package}: no debug files")
        bad, units = {}, 0
        for path in files:
            for producer in producers(path, alt):
                if not producer.startswith("GNU C"):
                    continue
                units += 1
                options = producer.split()
                missing = [flag for flag in wanted
                           if not any(option.startswith(flag) for option in options)]
                if missing:
                    key = (path.relative_to(root), " ".join(missing))
                    bad.setdefault(key, [0, producer])[0] += 1
        bad = [f"{name}: {count} units lack {flags}, such as: {producer}"
               for (name, flags), (count, producer) in bad.items()]
        if units == 0 or bad:
            sys.exit("\n".join(bad) or f"{package}: no C or C++ unit found")
        print(f"{units} C/C++ units in {len(files)} debug files built with {' '.join(wanted)}")


main()
