#!/usr/bin/env bash
# Builds the Debian package (without running the tests) from a copy of this
# tree in build/package, and prints the path of the .deb. The dbgsym package
# lands beside it. Takes /tmp/korvane-build.lock so that no other build
# compiles at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/package
rm -rf "$work"
mkdir -p "$work/korvane-vesk-0.1.0"
# The tree as it is; tar's status 1 only says a file changed while read.
tar --exclude=./build --exclude=./.git --warning=no-file-changed -cf "$work/source.tar" . ||
  [ $? -eq 1 ]
tar -C "$work/korvane-vesk-0.1.0" -xf "$work/source.tar"

echo "== dpkg-buildpackage" >&2
(cd "$work/korvane-vesk-0.1.0" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" flock /tmp/korvane-build.lock \
    dpkg-buildpackage -b -us -uc -Pnocheck >"$work/build.log" 2>&1) ||
  { tail -50 "$work/build.log" >&2; exit 1; }
ls "$work"/korvane-vesk_*.deb
