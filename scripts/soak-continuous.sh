#!/usr/bin/env bash
# A long count of continuous runs: flash_reliability_test's continuous case (Brennix.exe -r0 on a
# kit of two small files against the virtual target) with many runs instead of 50. It prints the
# program's handles, threads, GDI and USER objects and committed memory during its 2nd and 3rd
# runs and during its last two, and fails as the test does when they grew or an image was wrong.
#
#   scripts/soak-continuous.sh [runs]          runs: default 500, at least 10
#
# Uses the test as built and configured in BRX_SOAK_BUILD (default build/win32, or build/win64
# where 32-bit programs cannot execute), with exactly its ctest command: the same COM numbers,
# target files and virtual target. Build it first, e.g.
#   cmake --build --preset win64 -j2 --target flash_reliability_test
# (the virtual target comes from the native tree named by the build's BRX_VTARGET).
# BRX_WINE_DIR picks the Wine folder as for the other scripts.
#
# scripts/soak-faults.sh runs the fault soak through this script: BRX_SOAK_TEST names the test
# case instead, BRX_SOAK_NAME the script in messages, BRX_SOAK_DEFAULT_RUNS the default count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${BRX_SOAK_NAME:-soak-continuous}
test_case=${BRX_SOAK_TEST:-FlashReliability.ContinuousRunsGiveBackTheirResources}
runs=${1:-${BRX_SOAK_DEFAULT_RUNS:-500}}
case $runs in '' | *[!0-9]*) echo "$name: the run count must be a number" >&2; exit 2 ;; esac
[ "$runs" -ge 10 ] || { echo "$name: at least 10 runs" >&2; exit 2; }

source "$root/scripts/i386-ns.sh"
BRX_SETUP_DONE=1 brx_i386_reexec "$root/scripts/soak-continuous.sh" "$@"
source "$root/scripts/wine-env.sh"
build=${BRX_SOAK_BUILD:-$root/build/$BRX_WINE_ARCH}
command_json=$(ctest --test-dir "$build" -R '^flash_reliability_test$' --show-only=json-v1 2>/dev/null) || true
mapfile -d '' command < <(printf '%s' "$command_json" | python3 -c '
import json, sys
try:
    tests = json.load(sys.stdin)["tests"]
except ValueError:
    tests = []
for arg in (tests[0]["command"] if tests else []):
    sys.stdout.write(arg + "\0")')
if [ "${#command[@]}" -eq 0 ]; then
  echo "$name: no flash_reliability_test in $build (configure and build it first)" >&2
  exit 1
fi
for file in "${command[0]}" "${command[-1]}"; do
  [ -x "$file" ] || [ -f "$file" ] || { echo "$name: $file is missing (build it first)" >&2; exit 1; }
done

echo "$name: $runs continuous runs, $(basename "$build") build, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
status=0
BRX_RELIABILITY_RUNS=$runs BRX_SOAK_RUNS=$runs GTEST_FILTER=$test_case \
  "$root/scripts/wine-run.sh" "${command[@]}" || status=$?
echo "$name: $(( $(date +%s) - start )) s, load $(cut -d' ' -f1-3 /proc/loadavg), exit $status"
exit "$status"
