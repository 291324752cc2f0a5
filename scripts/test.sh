#!/usr/bin/env bash
# The test command: installs what is missing, builds every preset that holds tests
# (native, fuzz, win32) and runs all tests. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
start=$(date +%s)

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh
else
  echo "test.sh: not root, so no packages are installed; run scripts/setup.sh as root if the build fails"
fi

for preset in native fuzz win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
done

status=0
echo "=== native tests ==="
ctest --preset native -j "$JOBS" || status=1
echo "=== Windows tests under Wine ==="
scripts/wine-run.sh ctest --preset win32 -j "$JOBS" || status=1
echo "=== fuzzers (bounded time) ==="
ctest --preset fuzz -j "$JOBS" || status=1

echo "test.sh: $(( $(date +%s) - start )) s, $([ $status -eq 0 ] && echo PASSED || echo FAILED)"
exit $status
