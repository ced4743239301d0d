#!/usr/bin/env bash
# Benchmark (not a test): what a request costs the server, the helper beside
# nginx (1 worker, `return 200` with a 200-byte body) on Unix sockets, over
# HTTP/1.1 and HTTP/2 at 1, 8 and 64 connections. The load comes from
# bench/light_client.c, which costs far less per request than h2load, so
# that on two cores the server's own cost shows. For each run: the server's
# CPU time per request (utime + stime of all its threads and processes, from
# /proc/PID/stat, before and after a fixed number of requests), requests
# per second, and the client's p50 and p99 latency. Runs alternate; medians
# and [ranges] are printed. Only ratios count: this machine's speed drifts.
# Each server runs on processor 0 and the client on processor 1, so the
# helper has one loop as nginx has one worker; PIN=0 lets them run anywhere.
#
#   bench/cpu_per_request.sh [PAIRS] [REQUESTS]     (defaults: 3, 100000)
#
# BASELINE=DIR adds a helper built elsewhere (DIR holds its
# KorvaneVeskHelperService and KorvaneVeskCore), alternating with this one.
# Needs root; installs Debian's nginx when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-3}
requests=${2:-100000}
scripts/setup.sh
if ! command -v nginx >/dev/null; then
  echo "cpu_per_request: installing nginx"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx >/dev/null
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target KorvaneVeskHelperService light_client >/dev/null
exec unshare --mount --propagation private bash ${BENCH_TRACE:+-x} bench/cpu_per_request_sandboxed.sh \
  "$pairs" "$requests" "$(pwd)" "${BASELINE:-}"
