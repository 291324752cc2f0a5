#!/usr/bin/env bash
# The line station's benchmark, one command:
#
#   bench/station/run.sh [--quick]
#
# Builds brennix, vtarget and station_store_bench in the bench flavour (Release -O2, no
# sanitizers; its own tree build/bench-station, so the other benchmarks' trees keep their
# settings), then runs station_bench.py: sixteen heads of `brennix station` on paced 115200
# lines of virtual displays with two event streams open (line rate per head, an event's way to
# the watchers, CPU per head), the unit records' commits under sixteen writers, /api/units over
# 100,000 records, and the station's memory over 2,000 units. Prints one table, goals beside the
# figures (README.md says what each measures); a goal missed is printed as MISS.
#
# Exit status: 0 when every measure was taken, 1 when one could not be (a build, a process that
# did not start, a head that stopped flashing). About 5 minutes; --quick (one unit a head,
# fewer samples, no reference runs, memory to 2,000 units only) about 1.5.
# Environment: OUT (build/bench-station-out, emptied first), JOBS (2).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
root=$PWD
JOBS=${JOBS:-2}
OUT=${OUT:-build/bench-station-out}
TREE=build/bench-station
PYTHON=/usr/bin/python3  # Debian's, with python3-intelhex (the pyenv one on PATH has none)
die() { echo "bench/station/run.sh: $*" >&2; exit 1; }

quick=()
for arg in "$@"; do
  case $arg in
    --quick) quick=(--quick) ;;
    *) die "unknown argument $arg (only --quick)" ;;
  esac
done

"$PYTHON" -c "import intelhex" 2>/dev/null || die "needs python3-intelhex (scripts/setup.sh installs it)"
echo "== building in $TREE (bench preset) =="
cmake --preset bench -B "$TREE" -DBRX_ONLY="tools/vtarget;brennix;bench/station" \
  >"$TREE.configure.log" 2>&1 || die "configuring $TREE failed (see $TREE.configure.log)"
cmake --build "$TREE" --target vtarget brennix station_store_bench -j "$JOBS" \
  >"$TREE.build.log" 2>&1 || die "building failed (see $TREE.build.log)"

rm -rf "$OUT"
mkdir -p "$OUT" || die "cannot make $OUT"
OUT=$(cd "$OUT" && pwd)
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
# station_bench.py stops every process it started, by its id, also when a measure fails; exec, so
# a SIGTERM to this script reaches it.
exec "$PYTHON" bench/station/station_bench.py "$root/$TREE/brennix/cli/brennix" \
  "$root/$TREE/tools/vtarget/vtarget" "$root/$TREE/bench/station/station_store_bench" "$OUT" \
  "${quick[@]}"
