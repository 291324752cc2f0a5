#!/usr/bin/env bash
# The factory database's benchmark, one command:
#
#   bench/factory/run.sh [--quick]
#
# Builds brennix and vtarget in the bench flavour (Release -O2, no sanitizers; its own tree
# build/bench-factory), then runs factory_bench.py against a PostgreSQL of its own
# (tools/pgtest: a temporary folder, a Unix socket, removed at the end): units/s forwarded by one
# and by three stations, an outbox of 10,000 units drained after an outage, `brennix report`
# over 1,000,000 units, and the pools (factory_pool_bench: leases from one and three stations at
# once, the insert of passed units with and without two values spent). Prints each measure as JSON; OUT/results.json holds all of them with the
# samples. README.md says what each measures and what the figures were.
#
# Exit status: 0 when every measure was taken, 1 when one could not be. About 5 minutes;
# --quick (10 s of forwarding, 100,000 units for the reports, one run each, 4 s of leasing)
# about 1.5.
# Environment: OUT (build/bench-factory-out, emptied first), JOBS (2), ONLY (e.g. "1,3": the
# measures to take).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
root=$PWD
JOBS=${JOBS:-2}
OUT=${OUT:-build/bench-factory-out}
TREE=build/bench-factory
PYTHON=/usr/bin/python3  # Debian's, with python3-intelhex (the pyenv one on PATH has none)
die() { echo "bench/factory/run.sh: $*" >&2; exit 1; }

quick=()
for arg in "$@"; do
  case $arg in
    --quick) quick=(--quick) ;;
    *) die "unknown argument $arg (only --quick)" ;;
  esac
done

"$PYTHON" -c "import intelhex" 2>/dev/null || die "needs python3-intelhex (scripts/setup.sh installs it)"
command -v psql >/dev/null || die "needs psql (Debian's postgresql-client)"
echo "== building in $TREE (bench preset) =="
cmake --preset bench -B "$TREE" -DBRX_ONLY="tools/vtarget;brennix;tools/pgtest;bench/factory" \
  >"$TREE.configure.log" 2>&1 || die "configuring $TREE failed (see $TREE.configure.log)"
cmake --build "$TREE" --target vtarget brennix factory_pool_bench -j "$JOBS" \
  >"$TREE.build.log" 2>&1 || die "building failed (see $TREE.build.log)"

rm -rf "$OUT"
mkdir -p "$OUT" || die "cannot make $OUT"
OUT=$(cd "$OUT" && pwd)
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
# factory_bench.py stops every process it started, by its id, and removes its server, also when
# a measure fails; exec, so a SIGTERM to this script reaches it.
exec "$PYTHON" bench/factory/factory_bench.py "$root/$TREE/brennix/cli/brennix" \
  "$root/$TREE/tools/vtarget/vtarget" "$root/$TREE/bench/factory/factory_pool_bench" "$OUT" \
  "${quick[@]}"
