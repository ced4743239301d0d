#!/usr/bin/env bash
# Builds and runs every test suite: the optimised build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the concurrency
# tests under ThreadSanitizer; then builds the Debian package and tests it
# installed (scripts/package_test.sh), and in a booted Debian 12 under
# systemd (scripts/system_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j 2
done

# The tests where threads meet: the service host and its drain, the Core
# registry and supervision, the blocking pool. Only their two executables
# (and the helper and Core they start) are built.
echo "== tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target helper_unit_tests helper_service_tests
# The helper and the Core run as child processes whose exit status not every
# test looks at: each process writes its reports to a file, and any file
# fails the run. Not under /tmp, which the service tests cover with a tmpfs.
reports=$(mktemp -d /var/tmp/korvane-tsan.XXXXXX)
chmod 1777 "$reports"
status=0
TSAN_OPTIONS="log_path=$reports/report" ctest --preset tsan -j 2 --no-tests=error \
  -R '^(Serving|Shutdown|Admission|Accepting|Registry|WaitForExit|Supervision|BlockingPool|BlockingCall|BriefWorkBatches)\.' ||
  status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reported the races above" >&2
  status=1
fi
rm -rf "$reports"
((status == 0)) || exit "$status"

echo "== package"
scripts/package_test.sh
scripts/system_test.sh build/package/korvane-vesk_*.deb
