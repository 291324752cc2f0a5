#!/usr/bin/env bash
# The command-line flasher's demo (also "bash scripts/demo.sh cli"): builds the native brennix
# and flashes the sample kit into four virtual displays at once, a gang of four ports driven by
# one brennix process.
#   bash scripts/demo-cli.sh
# Each virtual display is tools/vtarget on a pseudo-terminal of its own, paced like a real
# 115200-baud line, with its flash memory in build/demo/cli/flash<n>.bin (made afresh, erased)
# and one JSON line per image in build/demo/cli/vtarget<n>.jsonl. The kit is written afresh into
# build/demo/cli/kit (scripts/demo_kit.py, the window demo's kit), then
#   brennix flash -p <pty 1> -p <pty 2> -p <pty 3> -p <pty 4> build/demo/cli/kit/KVT.inf
# runs once; its output (off a terminal: a result line per file and a summary line per port)
# is shown and kept in build/demo/cli/brennix.out. Each display's flash is then compared byte
# for byte with the HEX files (scripts/demo_kit.py check, as the window demo does). Exit status
# 0 only when brennix exited with 0 and all four flashes hold exactly the kit, every other byte
# still erased.
# brennix and vtarget come from the native tree (build/native: Debug with the sanitizers, as
# the developers run it), built here; BRX_DEMO_NATIVE=<dir> builds in another native tree. As
# root the set-up runs first (scripts/setup.sh, unless BRX_SETUP_DONE=1). Everything the script
# starts ends with it, stopped by its process id.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ $# -gt 0 ]; then
  echo "usage: bash scripts/demo-cli.sh   (or: bash scripts/demo.sh cli)" >&2
  exit 2
fi

OUT=$ROOT/build/demo/cli
KIT=$OUT/kit
DISPLAYS=4
BAUD=115200
# A program that never ends would hold the demo for ever: after this long it gets Ctrl-C
# (SIGINT), which ends a run cleanly with its own exit status (and 30 s later SIGKILL).
RUN_LIMIT_SECONDS=300

if [ ! -f brennix/cli/CMakeLists.txt ]; then
  echo "demo-cli.sh: brennix/cli, the native command-line program (CMake target brennix), is" \
       "not in this tree; this demo needs it" >&2
  exit 1
fi

if [ "${BRX_SETUP_DONE:-}" = 1 ]; then
  :
elif [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh || exit 1
else
  echo "demo-cli.sh: not root, so no packages are installed; run scripts/setup.sh as root if" \
       "the build fails"
fi

# Both are Linux programs: the native preset builds them (only these two targets).
NATIVE=${BRX_DEMO_NATIVE:-build/native}
{ cmake --preset native -B "$NATIVE" -DBRX_ONLY= >/dev/null &&
  cmake --build "$NATIVE" -j2 --target brennix vtarget; } || {
  echo "demo-cli.sh: building brennix and vtarget in $NATIVE failed" >&2
  exit 1
}
NATIVE=$(cd "$NATIVE" && pwd)
BRENNIX=$NATIVE/brennix/cli/brennix
VTARGET=$NATIVE/tools/vtarget/vtarget
for program in "$BRENNIX" "$VTARGET"; do
  if [ ! -x "$program" ]; then
    echo "demo-cli.sh: the build did not produce $program" >&2
    exit 1
  fi
done

# Debian's python3 carries python3-intelhex; a python3 first on PATH (pyenv, say) may not.
PYTHON=
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import intelhex' 2>/dev/null; then PYTHON=$p; break; fi
done
if [ -z "$PYTHON" ]; then
  echo "demo-cli.sh: no python3 with the intelhex module" \
       "(scripts/setup.sh installs python3-intelhex)" >&2
  exit 1
fi

VTARGET_PIDS=()
stop_targets() {
  local pid
  for pid in "${VTARGET_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${VTARGET_PIDS[@]}"; do
    wait "$pid" 2>/dev/null
  done
  VTARGET_PIDS=()
}
trap stop_targets EXIT
trap 'exit 130' INT TERM

rm -rf "$OUT"
mkdir -p "$OUT" || exit 1
"$PYTHON" scripts/demo_kit.py write "$KIT" ||
  { echo "demo-cli.sh: could not write the sample kit" >&2; exit 1; }
echo "demo-cli.sh: sample kit in $KIT: $(cd "$KIT" && ls | tr '\n' ' ')"

# The virtual displays: each makes its own pty (the symlink display<n> points at it and goes
# when the target ends) and says "vtarget: ready on /dev/pts/N = <link>, ..." when it serves it.
for n in $(seq 1 $DISPLAYS); do
  "$VTARGET" --link="$OUT/display$n" --flash="$OUT/flash$n.bin" --log="$OUT/vtarget$n.jsonl" \
    --baud=$BAUD </dev/null >/dev/null 2>"$OUT/vtarget$n.err" &
  VTARGET_PIDS+=($!)
done
PTYS=()
for n in $(seq 1 $DISPLAYS); do
  pid=${VTARGET_PIDS[$((n - 1))]}
  pty=
  for _ in $(seq 1 300); do
    pty=$(sed -n 's/^vtarget: ready on \(\/dev\/[^ ,]*\).*/\1/p' "$OUT/vtarget$n.err" 2>/dev/null)
    [ -n "$pty" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$pty" ]; then
    echo "demo-cli.sh: virtual display $n did not come up:" >&2
    sed 's/^/  /' "$OUT/vtarget$n.err" >&2
    exit 1
  fi
  PTYS+=("$pty")
  echo "demo-cli.sh: virtual display $n on $pty, line paced at $BAUD baud," \
       "flash memory $OUT/flash$n.bin (erased)"
done

args=(flash)
for pty in "${PTYS[@]}"; do args+=(-p "$pty"); done
args+=("$KIT/KVT.inf")
echo "demo-cli.sh: brennix ${args[*]}"
# Off a terminal brennix prints its result lines and summary only, which is what the demo shows.
timeout --preserve-status --signal=INT --kill-after=30 $RUN_LIMIT_SECONDS \
  "$BRENNIX" "${args[@]}" </dev/null 2>&1 | tee "$OUT/brennix.out" | sed 's/^/  /'
code=${PIPESTATUS[0]}
echo "demo-cli.sh: brennix ended with exit code $code"

# Every display has answered its last image before brennix could end; stopping the targets
# completes their logs.
stop_targets
status=0
[ "$code" -eq 0 ] || status=1
echo "demo-cli.sh: what reached each virtual display"
for n in $(seq 1 $DISPLAYS); do
  report=$("$PYTHON" scripts/demo_kit.py check "$KIT" "$OUT/flash$n.bin" "$OUT/vtarget$n.jsonl" \
    --exit-code "$code" 2>&1)
  check_status=$?
  # The verdict in one line: the OK line, or FAILED with the first thing that is wrong.
  verdict=$(awk '/^OK/ { print; exit } /^FAILED/ { f = 1; next } f { sub(/^ +/, ""); print "FAILED: " $0; exit }' <<<"$report")
  echo "  display $n (${PTYS[$((n - 1))]}): ${verdict:-no verdict from scripts/demo_kit.py}"
  # The whole report where something is wrong, and once as an example of what was checked.
  if [ "$check_status" -ne 0 ] || [ "$n" = 1 ]; then
    sed 's/^/      /' <<<"$report"
  fi
  [ "$check_status" -eq 0 ] || status=1
done

if [ $status -eq 0 ]; then
  echo "demo-cli.sh: OK, one brennix flashed the kit into all $DISPLAYS virtual displays" \
       "at once, every byte right"
else
  echo "demo-cli.sh: FAILED (brennix's exit code $code; see the reports above)" >&2
fi
exit $status
