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

# The programs ship as 32-bit builds (win32). A machine whose kernel cannot execute 32-bit code
# cannot start 32-bit Wine: there the same sources are also built for 64-bit (win64) and the
# Windows tests run from that build under 64-bit Wine.
source scripts/wine-env.sh
win_preset=win32
presets="native fuzz win32"
if [ "$BRX_WINE_ARCH" = win64 ]; then
  win_preset=win64
  presets="$presets win64"
  echo "test.sh: this machine cannot execute 32-bit programs; the Windows tests run from the win64 build"
fi

for preset in $presets; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
done

status=0
echo "=== native tests ==="
ctest --preset native -j "$JOBS" || status=1
echo "=== Windows tests under Wine ($win_preset) ==="
scripts/wine-run.sh ctest --preset "$win_preset" -j "$JOBS" || status=1
echo "=== fuzzers (bounded time) ==="
ctest --preset fuzz -j "$JOBS" || status=1

echo "test.sh: $(( $(date +%s) - start )) s, $([ $status -eq 0 ] && echo PASSED || echo FAILED)"
exit $status
