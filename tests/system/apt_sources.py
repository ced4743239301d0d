#!/usr/bin/env python3
"""Prints "URI SUITE" for each Debian 12 (bookworm*) suite with the main
component that this machine's apt sources name, one-line and deb822 alike,
so that the guest uses the same mirror as the machine."""
import glob
import re


def deb822_entries(path):
    with open(path) as file:
        text = file.read()
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if not line.strip() or line.startswith("#"):
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no":
            continue
        if "deb" not in fields.get("types", "").split():
            continue
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield uri, suite, fields.get("components", "").split()


def one_line_entries(path):
    with open(path) as file:
        lines = file.read().splitlines()
    for line in lines:
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        if words and words[0].startswith("["):
            while words and not words[0].endswith("]"):
                words = words[1:]
            words = words[1:]
        if len(words) >= 2:
            yield words[0], words[1], words[2:]


entries = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    entries += deb822_entries(path)
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        entries += one_line_entries(path)
    except FileNotFoundError:
        pass
seen = set()
for uri, suite, components in entries:
    if (suite.startswith("bookworm") and "main" in components
            and uri.startswith(("http://", "https://")) and (uri, suite) not in seen):
        seen.add((uri, suite))
        print(uri, suite)
