#!/usr/bin/env bash
# The flash run of Brennix.exe on paced lines, one command:
#
#   bench/flashrun/run.sh [files, default 4] [image bytes per file, default 262144]
#
#  1. Window against job: the kit (4 HEX files whose images are 256 KiB each, 1 MiB in all) is
#     flashed through the window (Brennix.exe -p<N> -g -x) into the virtual target on a line
#     paced at 115200 baud, and the same files through the download job alone (brx_download.exe,
#     one per file) on the same kind of line. A third kind, "quiet", is the window without the
#     pings of measure 2, to tell the window's own cost from the probe's (BRX_FLASHRUN_QUIET=0
#     leaves it out). Order: window, quiet, job, job, quiet, window (BRX_FLASHRUN_ROUNDS=2
#     rounds). Efficiency = image bytes / the target's own seconds per image (from its JSON log)
#     / 11520 bytes per second, as bench/transfer defines it. Goal: the window within 0.5 points
#     of the job.
#  2. Responsiveness: during each window run flashrun_probe sends WM_NULL to the window every
#     5 ms while its push button reads "Cancel" and records the answer times. Goal: p99 <= 50 ms.
#  3. Four copies side by side: four virtual targets on COM<N>..COM<N+3>, four copies started one
#     after the other in the kit folder with -g -x; the copy search gives each the next port
#     ("Com Port" = COM<N>: in the registry; BRX_FLASHRUN_PORTS=explicit passes -p instead).
#     Goals: every line >= 95 % of line rate, every image exact, every exit code 0. A copy
#     waits 2 s before its window opens (-g) and the next starts only then, so the kit must
#     take longer than that to flash, or a copy that already ended frees its port.
#
# BRX_FLASHRUN_MEASURES="1 3" picks the measures (2 comes with 1). BRX_FLASHRUN_COPIES (4) sets
# the number of copies of measure 3; BRX_FLASHRUN_BRENNIX=<path> runs another build's Brennix.exe. Builds what it needs in its own
# trees (a native vtarget without sanitizers in build/fbench-native; Brennix.exe,
# brx_download.exe and flashrun_probe.exe in build/fbench-<arch>, where <arch> is BRX_WINE_ARCH:
# win32 where 32-bit programs run, else win64), runs in a Wine prefix of its own (BRX_WINE_DIR,
# default build/fbench-wine) and stops everything it started. COM<N> is BRX_FLASHRUN_COM
# (default 3; the COM Port box lists COM1 to COM25). BRX_FLASHRUN_KEEP=1 keeps the scratch
# folder (logs, flash files, images). About eleven minutes on a 1 MiB kit: seven paced runs
# of about 95 s each.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD
source scripts/i386-ns.sh
BRX_SETUP_DONE=1 brx_i386_reexec "$root/bench/flashrun/run.sh" "$@"
FILES=${1:-4}
IMAGE=${2:-262144}
COM=${BRX_FLASHRUN_COM:-3}
COPIES=${BRX_FLASHRUN_COPIES:-4}
ROUNDS=${BRX_FLASHRUN_ROUNDS:-2}
MEASURES=${BRX_FLASHRUN_MEASURES:-1 3}
KINDS="window quiet job"
[ "${BRX_FLASHRUN_QUIET:-1}" = 0 ] && KINDS="window job"
JOBS=${JOBS:-2}
export BRX_WINE_DIR=${BRX_WINE_DIR:-$root/build/fbench-wine}
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
ARCH=$BRX_WINE_ARCH
NATIVE=${BRX_FLASHRUN_NATIVE:-build/fbench-native}
WIN=${BRX_FLASHRUN_WIN:-build/fbench-$ARCH}

die() { echo "flashrun: $*" >&2; exit 1; }
# shellcheck source=bench/flashrun/common.sh
source bench/flashrun/common.sh
{ [ "$COM" -ge 1 ] && [ $((COM + COPIES - 1)) -le 25 ]; } || die "BRX_FLASHRUN_COM=$COM: the ports must lie in COM1..COM25"

echo "== building (vtarget in $NATIVE, $ARCH programs in $WIN) =="
flashrun_build --
# Another build's program (an earlier one, to measure a change before and after).
[ -n "${BRX_FLASHRUN_BRENNIX:-}" ] && BRENNIX=$BRX_FLASHRUN_BRENNIX

OUT=$(mktemp -d /tmp/brx-flashrun-XXXXXX)
VT_PIDS=()
cleanup() {
  local pid
  for pid in "${VT_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  brx_wine_stop
  if [ "${BRX_FLASHRUN_KEEP:-0}" = 1 ]; then echo "flashrun: kept $OUT"; else rm -rf "$OUT"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FLASH_SIZE=$(python3 bench/flashrun/flashrun.py kit "$OUT" "$FILES" "$IMAGE") || die "writing the kit failed"
KIT=$OUT/kit
# A run that hangs (two copies on one port, a box nobody answers) ends at three times the line
# time of the kit, plus the starts.
LIMIT=$((FILES * IMAGE * 3 / 11520 + 60))
loadavg() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($1)"; }

flashrun_wine_start "$COM"

# vtarget on COM<n>, paced, with its own flash file, saved images and log, named by $2.
vtarget_args() {
  echo --com="$1" --baud=115200 --flash="$OUT/flash-$2.bin" --flash-size="$FLASH_SIZE" \
    --save-dir="$OUT/img-$2" --log="$OUT/$2.jsonl"
}
# The window's run, named $1: flashrun_probe starts Brennix.exe -p<COM> -g -x in the kit folder
# and, unless $2 is "quiet", pings its window while it flashes.
run_window() {
  local ping=(--ping)
  [ "${2:-}" = quiet ] && ping=()
  mkdir -p "$OUT/img-$1"
  # shellcheck disable=SC2046
  "$VT" $(vtarget_args "$COM" "$1") -- wine "$PROBE" "${ping[@]}" --timeout="$LIMIT" \
    "$(winpath "$BRENNIX")" "$(winpath "$KIT")" -p"$COM" -g -x \
    >"$OUT/probe-$1.txt" 2>"$OUT/vt-$1.err" || echo "flashrun: the window's run $1 failed (see below)"
}
run_quiet() { run_window "$1" quiet; }

# The job's run, named $1: brx_download.exe once per file, in the description's order.
run_job() {
  local files=() i
  for i in $(seq 1 "$FILES"); do files+=("$(winpath "$KIT/fw$i.hex")"); done
  mkdir -p "$OUT/img-$1"
  # shellcheck disable=SC2046
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  "$VT" $(vtarget_args "$COM" "$1") -- bash -c \
    'for f in "${@:4}"; do wine "$1" "$2" "$f" >>"$3" 2>&1 </dev/null; printf "%s " $?; done' \
    _ "$DOWNLOAD" "$COM" "$OUT/out-$1.txt" "${files[@]}" >"$OUT/exit-$1.txt" 2>"$OUT/vt-$1.err" \
    || echo "flashrun: the job's run $1 failed (see below)"
}

# Four targets, then four copies started one after the other. No pings here: the probe's own
# messages go through the one wineserver that all four copies share.
run_copies() {
  local probe_ports=() j
  if [ "${BRX_FLASHRUN_PORTS:-search}" = explicit ]; then
    probe_ports=(--port-each="$COM")
    echo "== $COPIES copies, -p$COM..-p$((COM + COPIES - 1)) given explicitly =="
  else
    echo "== $COPIES copies, ports by the copy search (\"Com Port\" = COM$COM:) =="
  fi
  for j in $(seq 0 $((COPIES - 1))); do
    mkdir -p "$OUT/img-line$j"
    # shellcheck disable=SC2046
    "$VT" $(vtarget_args $((COM + j)) "line$j") 2>"$OUT/vt-line$j.err" &
    VT_PIDS+=($!)
  done
  for j in $(seq 0 $((COPIES - 1))); do
    for _ in $(seq 1 100); do [ -L "$WINEPREFIX/dosdevices/com$((COM + j))" ] && break; sleep 0.05; done
    [ -L "$WINEPREFIX/dosdevices/com$((COM + j))" ] || die "vtarget on COM$((COM + j)) did not start"
  done
  loadavg "before the copies"
  wine "$PROBE" --copies="$COPIES" "${probe_ports[@]}" --timeout="$LIMIT" \
    "$(winpath "$BRENNIX")" "$(winpath "$KIT")" -g -x >"$OUT/probe-copies.txt" 2>&1 \
    || echo "flashrun: the copies' run failed (see below)"
  loadavg "after the copies"
  for pid in "${VT_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  VT_PIDS=()
}

echo "== kit: $FILES HEX files, images of $IMAGE bytes each; Brennix.exe ($ARCH) on COM$COM =="
# The kinds alternate (window, quiet, job, job, quiet, window, ...), so a load that rises or
# falls through the run weighs on all alike.
if [[ " $MEASURES " == *" 1 "* ]]; then
  for r in $(seq 1 "$ROUNDS"); do
    order=$KINDS
    [ $((r % 2)) = 0 ] && order=$(echo "$KINDS" | tr ' ' '\n' | tac | tr '\n' ' ')
    for what in $order; do
      loadavg "before $what run $r"
      "run_$what" "$what-$r"
    done
  done
  loadavg "after the window and job runs"
fi
[[ " $MEASURES " == *" 3 "* ]] && run_copies

python3 bench/flashrun/flashrun.py report "$OUT" "$COM" "$COPIES" "$ROUNDS" "$MEASURES" "$KINDS"
