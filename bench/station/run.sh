#!/usr/bin/env bash
# The line station's benchmark, one command:
#
#   bench/station/run.sh [--quick]
#   BRENNIX=/other/tree/build/bench-station/brennix/cli/brennix bench/station/run.sh [--quick]
#
# Builds brennix, vtarget and station_store_bench in the bench flavour (Release -O2, no
# sanitizers; its own tree build/bench-station, so the other benchmarks' trees keep their
# settings), then runs station_bench.py: sixteen heads of `brennix station` on paced 115200
# lines of virtual displays with two event streams open (line rate per head, an event's way to
# the watchers, CPU per head; again with 64 heads), the unit records' commits under sixteen
# writers, /api/units over 100,000 records, the station's memory over 2,000 units, and a head's
# longest stall while `brennix import-log` takes 40,000 runs into the station's records, and
# per-unit data (--unit-data: the line rate with and without a 32-byte block, and a unit's wait
# for its values, local draws and factory leases from a PostgreSQL of its own). Prints
# one table, goals beside the figures (README.md says what each measures); a goal missed is
# printed as MISS.
#
# Exit status: 0 when every measure was taken, 1 when one could not be (a build, a process that
# did not start, a head that stopped flashing). About 11 minutes; --quick (one unit a head,
# fewer samples, no reference runs, 64 heads on 128-byte blocks only, memory to 2,000 units
# only) about 4.
# Environment: BRENNIX (another tree's brennix to measure, e.g. an older program's, for a
# before and after: then this tree's brennix is not built; vtarget and station_store_bench
# always come from this tree), OUT (build/bench-station-out, or build/bench-station-out-given
# with BRENNIX, so the two runs keep their own; emptied first), JOBS (2).
set -uo pipefail
BRENNIX=${BRENNIX:-}
# A relative BRENNIX is the caller's, from the folder the script was started in.
if [ -n "$BRENNIX" ]; then
  BRENNIX=$(realpath -e -- "$BRENNIX") || { echo "bench/station/run.sh: no BRENNIX there" >&2; exit 1; }
fi
cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
root=$PWD
JOBS=${JOBS:-2}
if [ -n "$BRENNIX" ]; then
  OUT=${OUT:-build/bench-station-out-given}
else
  OUT=${OUT:-build/bench-station-out}
fi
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
command -v psql >/dev/null || die "needs psql and a PostgreSQL server (measure 8's factory, tools/pgtest)"
echo "== building in $TREE (bench preset) =="
cmake --preset bench -B "$TREE" -DBRX_ONLY="tools/vtarget;brennix;bench/station" \
  >"$TREE.configure.log" 2>&1 || die "configuring $TREE failed (see $TREE.configure.log)"
targets=(vtarget station_store_bench)
[ -n "$BRENNIX" ] || targets+=(brennix)
cmake --build "$TREE" --target "${targets[@]}" -j "$JOBS" \
  >"$TREE.build.log" 2>&1 || die "building failed (see $TREE.build.log)"
brennix=${BRENNIX:-$root/$TREE/brennix/cli/brennix}
[ -x "$brennix" ] && [ -f "$brennix" ] || die "no brennix program at $brennix"
brennix=$(realpath "$brennix")

rm -rf "$OUT"
mkdir -p "$OUT" || die "cannot make $OUT"
OUT=$(cd "$OUT" && pwd)
echo "brennix measured: $brennix (modified $(date -u -r "$brennix" '+%Y-%m-%d %H:%M UTC'))"
echo "output: $OUT"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
# station_bench.py stops every process it started, by its id, also when a measure fails; exec, so
# a SIGTERM to this script reaches it.
exec "$PYTHON" bench/station/station_bench.py "$brennix" \
  "$root/$TREE/tools/vtarget/vtarget" "$root/$TREE/bench/station/station_store_bench" "$OUT" \
  "${quick[@]}"
