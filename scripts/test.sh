#!/usr/bin/env bash
# The test command: installs what is missing, builds every preset that holds tests
# (native, tsan, fuzz, win32) and runs all tests. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
start=$(date +%s)

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh
else
  echo "test.sh: not root, so no packages are installed; run scripts/setup.sh as root if the build fails"
fi

# The Windows tests run from the win32 build, the programs as they ship. Where the kernel refuses
# 32-bit code, scripts/wine-run.sh runs them through the i386 emulator that setup.sh fetched
# (scripts/i386-ns.sh); there the win64 build of the same sources is tested as well, under
# 64-bit Wine, which runs at native speed. Only a machine set up by hand without the emulator
# (BRX_WINE_ARCH=win64 from wine-env.sh) tests the win64 build alone.
source scripts/wine-env.sh
presets="native fuzz win32"
win_presets=win32
if [ "$BRX_WINE_ARCH" = win64 ]; then
  presets="$presets win64"
  win_presets=win64
  echo "test.sh: no way to run 32-bit programs here (no emulator: run scripts/setup.sh as root);" \
    "the Windows tests run from the win64 build only"
elif ! brx_can_run_32bit; then
  presets="$presets win64"
  win_presets="win32 win64"
  echo "test.sh: this kernel refuses 32-bit code; the win32 tests run through the i386 emulator" \
    "($brx_i386_emulator), and the win64 build is tested as well"
fi

for preset in $presets; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
done

status=0
echo "=== native tests ==="
ctest --preset native -j "$JOBS" || status=1

# The run engine's and the station's threads under ThreadSanitizer: a tree of its own (TSan and
# ASan cannot share a program) holding only those tests (cmake/BrxTargets.cmake); a race report
# ends the program it is in, so it fails its test.
echo "=== ThreadSanitizer (tsan) ==="
tsan_start=$(date +%s)
tsan=passed
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$JOBS"
ctest --preset tsan -j "$JOBS" || { status=1; tsan=FAILED; }
tsan_seconds=$(( $(date +%s) - tsan_start ))

for preset in $win_presets; do
  echo "=== Windows tests under Wine ($preset) ==="
  result=record
  # A Windows test that fails is run once more: under the i386 emulator a Wine process now and
  # then never starts its program (no output, exit 0) or hangs at its end. A test that fails
  # twice fails the run, and every first failure stays in the output above the summary.
  BRX_WINE_ARCH=$preset scripts/wine-run.sh ctest --preset "$preset" -j "$JOBS" \
    --repeat until-pass:2 || result=forget
  [ "$result" = record ] || status=1
  # The programs that passed, for scripts/package.sh to prove that it ships them.
  if [ "$preset" = win32 ]; then
    scripts/tested-programs.sh "$result" build/win32
  fi
done
echo "=== fuzzers (bounded time) ==="
ctest --preset fuzz -j "$JOBS" || status=1

echo "test.sh: $(( $(date +%s) - start )) s (tsan build and tests: $tsan_seconds s, $tsan)," \
  "$([ $status -eq 0 ] && echo PASSED || echo FAILED)"
exit $status
