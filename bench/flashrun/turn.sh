#!/usr/bin/env bash
# The turnaround per block, one command (see README.md, "Turnaround per block"):
#
#   bench/flashrun/turn.sh [image bytes, default 262144]
#
# For every far-end style of the virtual target and both block sizes, on a line paced at
# 115200 baud, three hosts flash the same one-file kit, one after the other in the same run:
#   ref     ref_loop.exe: the plain reference loop (write a block, read the reply byte, next)
#   job     brx_download.exe: the download job alone
#   window  Brennix.exe -p<N> -g -x, started by flashrun_probe (no pings)
# Efficiency = image bytes / the target's own seconds / 11520 bytes per second, as in run.sh;
# the job and the window are also given relative to the reference. The Windows programs come
# from a build with the turnaround trace compiled in (BRX_TURN_TRACE, build/fturn-<arch>), and
# turn_report.py prints the trace's median per stage for every job and window run.
#
# Settings: BRX_TURN_STYLES (default "plain fifo delay burst"), BRX_TURN_BLOCKS ("1024 128"),
# BRX_TURN_KINDS ("ref job window"), BRX_TURN_ROUNDS (1; the kinds alternate their order
# from round to round), BRX_FLASHRUN_COM (3), BRX_FLASHRUN_KEEP=1 keeps the scratch folder.
# BRX_TURN_OLD=<folder> holding an earlier traced build's brennix/ (a copy of build/fturn-<arch>
# made before a change) adds the kinds oldjob and oldwindow, its job and window, to every
# round, so a change is measured before and after under the same load.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD
source scripts/i386-ns.sh
BRX_SETUP_DONE=1 brx_i386_reexec "$root/bench/flashrun/turn.sh" "$@"
IMAGE=${1:-262144}
COM=${BRX_FLASHRUN_COM:-3}
STYLES=${BRX_TURN_STYLES:-plain fifo delay burst}
BLOCKS=${BRX_TURN_BLOCKS:-1024 128}
KINDS=${BRX_TURN_KINDS:-ref job window}
ROUNDS=${BRX_TURN_ROUNDS:-1}
JOBS=${JOBS:-2}
export BRX_WINE_DIR=${BRX_WINE_DIR:-$root/build/fbench-wine}
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
ARCH=$BRX_WINE_ARCH
NATIVE=${BRX_FLASHRUN_NATIVE:-build/fbench-native}
WIN=${BRX_TURN_WIN:-build/fturn-$ARCH}
# Fixed, so that a copy of the tree (BRX_TURN_OLD) writes its trace where this one does.
TRACE=$root/build/fturn-$ARCH/turn-trace
OLD=${BRX_TURN_OLD:-}
[ -n "$OLD" ] && [ -z "${BRX_TURN_KINDS:-}" ] && KINDS="ref job window oldjob oldwindow"

die() { echo "turn: $*" >&2; exit 1; }
# shellcheck source=bench/flashrun/common.sh
source bench/flashrun/common.sh

# The far-end styles (tools/vtarget/README.md, "Far-end styles").
style_args() {
  case $1 in
    plain) echo "" ;;                          # reads each pty read whole, answers at once, byte by byte
    fifo) echo "--rx-piece=16" ;;               # takes the bytes 16 at a time, as a UART FIFO
    delay) echo "--reply-delay-us=2000" ;;      # answers 2 ms after the block (programs first)
    burst) echo "--reply-write=whole" ;;        # writes each reply whole (ACK, or ACK + line + 'C'/'D')
    *) die "unknown style $1" ;;
  esac
}

echo "== building (vtarget in $NATIVE, traced $ARCH programs in $WIN) =="
flashrun_build -DBRX_TURN_TRACE=ON -DBRX_TURN_TRACE_DIR="$TRACE" -- ref_loop
REF=$root/$WIN/bench/flashrun/ref_loop.exe

OUT=$(mktemp -d /tmp/brx-turn-XXXXXX)
cleanup() {
  brx_wine_stop
  if [ "${BRX_FLASHRUN_KEEP:-0}" = 1 ]; then echo "turn: kept $OUT"; else rm -rf "$OUT"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FLASH_SIZE=$(python3 bench/flashrun/flashrun.py kit "$OUT" 1 "$IMAGE") || die "writing the kit failed"
KIT=$OUT/kit
LIMIT=$((IMAGE * 4 / 11520 + 60))

flashrun_wine_start "$COM"

# One run named $1 of kind $2 with style $3 and block size $4; its trace goes to $OUT/trace-$1.
run_one() {
  local name=$1 kind=$2 style=$3 block=$4 cmd
  mkdir -p "$OUT/img-$name" "$TRACE"
  rm -f "$TRACE"/turn-*.txt
  case $kind in
    ref) cmd=(wine "$REF" "$COM" "$(winpath "$KIT/fw1.hex")") ;;
    job) cmd=(wine "$DOWNLOAD" "$COM" "$(winpath "$KIT/fw1.hex")") ;;
    window) cmd=(wine "$PROBE" --timeout="$LIMIT" "$(winpath "$BRENNIX")" "$(winpath "$KIT")" -p"$COM" -g -x) ;;
    oldjob) olddl=$OLD/tools/download/brx_download.exe
            # A build from before the developer's tools left brennix/download.
            [ -f "$olddl" ] || olddl=$OLD/brennix/download/brx_download.exe
            cmd=(wine "$olddl" "$COM" "$(winpath "$KIT/fw1.hex")") ;;
    oldwindow) cmd=(wine "$PROBE" --timeout="$LIMIT" "$(winpath "$OLD/brennix/dialog/Brennix.exe")" \
                    "$(winpath "$KIT")" -p"$COM" -g -x) ;;
  esac
  echo "$(cut -d' ' -f1-3 /proc/loadavg)" >"$OUT/load-$name.txt"
  # shellcheck disable=SC2046
  "$VT" --com="$COM" --baud=115200 --block="$block" $(style_args "$style") \
    --flash="$OUT/flash-$name.bin" --flash-size="$FLASH_SIZE" --save-dir="$OUT/img-$name" \
    --log="$OUT/$name.jsonl" -- "${cmd[@]}" >"$OUT/out-$name.txt" 2>&1 </dev/null \
    || echo "turn: run $name failed (exit $?)"
  echo "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/load-$name.txt"
  cat "$TRACE"/turn-*.txt >"$OUT/trace-$name.txt" 2>/dev/null
  printf '%s ' "$name"; python3 bench/flashrun/turn_report.py line "$OUT" "$name"
}

echo "== one $IMAGE-byte image per run, COM$COM, styles: $STYLES; blocks: $BLOCKS =="
for r in $(seq 1 "$ROUNDS"); do
  order=$KINDS
  [ $((r % 2)) = 0 ] && order=$(echo "$KINDS" | tr ' ' '\n' | tac | tr '\n' ' ')
  for style in $STYLES; do
    for block in $BLOCKS; do
      for kind in $order; do run_one "$style-$block-$kind-$r" "$kind" "$style" "$block"; done
    done
  done
done
python3 bench/flashrun/turn_report.py report "$OUT" "$STYLES" "$BLOCKS" "$KINDS" "$ROUNDS"
