#!/usr/bin/env bash
# The main command: builds Brennix, the firmware flash utility, and flashes a sample kit (three
# Intel HEX files and the flash description KVT.inf naming them) into a virtual display on COM3.
#   bash scripts/demo.sh                        on a machine without a user's display: starts
#                                               Brennix.exe in the kit's folder with -p3 -g -x,
#                                               so it flashes the kit and closes by itself; a
#                                               driver prints the run as it goes and saves a
#                                               picture of the window during the transfer to
#                                               build/demo/brennix_flashing.png
#   BRX_USE_DISPLAY=1 bash scripts/demo.sh      on your own X display: Brennix opens on COM3,
#                                               you click Flash and close the window when done
#   bash scripts/demo.sh list                   the listing demo: the window lists the kit (one
#                                               file to be verified), a driver checks the rows,
#                                               saves build/demo/brennix_window.png, closes it
#   bash scripts/demo.sh remote [...]           the remote control's demo instead
#                                               (scripts/demo-remote.sh, arguments passed on)
#   bash scripts/demo.sh cli                    the native command-line flasher's demo instead
#                                               (scripts/demo-cli.sh): one brennix process
#                                               flashes the same kit into four virtual displays
#                                               at once (brennix flash -p PTY1 ... -p PTY4) and
#                                               each flash is checked byte for byte; no Wine
#   bash scripts/demo.sh station                the line station's demo instead
#                                               (scripts/demo-station.sh): brennix station on
#                                               four virtual displays, its page's URL, a picture
#                                               of the page, a summary after N units; no Wine
# The virtual display is tools/vtarget (built natively, build/native), a boot loader on a
# pseudo-terminal mapped as COM3, with its flash memory in build/demo/flash.bin (made afresh,
# erased) and one JSON line per image in build/demo/vtarget.jsonl; its line is paced like a real
# 115200-baud line, so the transfer takes visible time. After the run the flash file is compared
# byte for byte with the HEX files (scripts/demo_kit.py): exit code 0 only when Brennix ended
# with exit code 0 and the flash holds exactly the kit, every other byte still erased.
# The kit is written afresh into build/demo/kit on every run. Brennix's settings that change
# what a run does (Verify Only, Continuous Mode, and without a user Notify On Complete) are set
# off in the demo's Wine prefix first.
# Brennix ships as a 32-bit build (win32 preset), and that build is what the demo runs; where the
# kernel refuses 32-bit code it runs through the i386 emulator (scripts/i386-ns.sh). Only where
# the emulator is missing too does the window run from the win64 preset's build of the same
# sources (scripts/wine-env.sh decides; BRX_WINE_ARCH=win32|win64 overrides it).
# BRX_DEMO_ARGS adds options to the run without a user, e.g. BRX_DEMO_ARGS="-t -u -lrun.csv"
# for the production line's status in the title, unattended run and log (in the kit's folder).
# BRX_DEMO_BUILD=<dir> builds and runs from another build tree instead, configured with the
# preset of that choice, and BRX_DEMO_NATIVE=<dir> builds the virtual target in another native
# tree; BRX_WINE_DIR picks the Wine prefix folder as for the tests. Everything the script
# starts ends with it.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

MODE=flash
case "${1:-}" in
  remote) shift; exec bash scripts/demo-remote.sh "$@" ;;
  cli) shift; exec bash scripts/demo-cli.sh "$@" ;;
  station) shift; exec bash scripts/demo-station.sh "$@" ;;
  list) MODE=list; shift ;;
esac
if [ $# -gt 0 ]; then
  echo "usage: bash scripts/demo.sh [list | remote [...] | cli | station]" >&2
  exit 2
fi
# The set-up, then (where the kernel refuses 32-bit code) the rest inside the emulator's namespace.
source scripts/i386-ns.sh
brx_i386_reexec "$ROOT/scripts/demo.sh" ${MODE/flash/}

source scripts/demo-build.sh
brx_demo_build demo.sh Brennix brennix_demo_driver || exit 1
BUILD=$(cd "$BUILD" && pwd)
EXE=$BUILD/brennix/dialog/Brennix.exe
DRIVER=$BUILD/brennix/dialog/tests/brennix_demo_driver.exe
OUT=$ROOT/build/demo
KIT=$OUT/kit
FLASH=$OUT/flash.bin
LOG=$OUT/vtarget.jsonl
COM=3
BAUD=115200

if [ "$MODE" = flash ]; then
  # The virtual target is a Linux program: the native preset builds it (only that target).
  NATIVE=${BRX_DEMO_NATIVE:-build/native}
  { cmake --preset native -B "$NATIVE" -DBRX_ONLY= >/dev/null &&
    cmake --build "$NATIVE" -j2 --target vtarget; } || exit 1
  VTARGET=$(cd "$NATIVE" && pwd)/tools/vtarget/vtarget
fi

# Debian's python3 carries python3-intelhex; a python3 first on PATH (pyenv, say) may not.
PYTHON=
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import intelhex' 2>/dev/null; then PYTHON=$p; break; fi
done
if [ -z "$PYTHON" ]; then
  echo "demo.sh: no python3 with the intelhex module" \
       "(scripts/setup.sh installs python3-intelhex)" >&2
  exit 1
fi

# Wine sees the Linux root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$KIT"
mkdir -p "$OUT" || exit 1
if [ "$MODE" = list ]; then
  "$PYTHON" scripts/demo_kit.py write "$KIT" --verify-last
else
  "$PYTHON" scripts/demo_kit.py write "$KIT"
fi || { echo "demo.sh: could not write the sample kit" >&2; exit 1; }
echo "demo.sh: sample kit in $KIT: $(cd "$KIT" && ls | tr '\n' ' ')"

VTARGET_PID=
stop_target() {
  if [ -n "$VTARGET_PID" ]; then
    kill "$VTARGET_PID" 2>/dev/null
    wait "$VTARGET_PID" 2>/dev/null
    VTARGET_PID=
  fi
}
cleanup() {
  stop_target
  brx_wine_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

brx_wine_start || exit 1

# ---- The listing demo ----------------------------------------------------------------------
if [ "$MODE" = list ]; then
  SHOT=$OUT/brennix_window.png
  # What the list must show: file, start, end, length (bytes) and the icon's meaning.
  EXPECTED_ROWS=(
    "boot.hex 0x00000 0x00100 256 flash"
    "main.hex 0x10000 0x11000 4096 flash"
    "panel\\panel.hex 0x20000 0x20400 1024 verify"
  )
  status=0
  if [ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    echo "demo.sh: Brennix is open on your display with the kit's KVT.inf; close it when done"
    (cd "$KIT" && wine "$EXE")
    status=$?
    echo "demo.sh: Brennix ended with exit code $status"
  else
    rm -f "$SHOT"
    echo "demo.sh: starting Brennix.exe ($RUN_PRESET build) in the kit's folder"
    wine "$DRIVER" list "$(winpath "$EXE")" "$(winpath "$KIT")" "$(winpath "$SHOT")" \
      "${EXPECTED_ROWS[@]}" </dev/null 2>&1 | tr -d '\r' | sed 's/^/  /'
    status=${PIPESTATUS[0]}
    if [ "$status" -eq 0 ] && [ -s "$SHOT" ]; then
      echo "demo.sh: OK, Brennix listed the kit's ${#EXPECTED_ROWS[@]} files as expected; picture: $SHOT"
    else
      [ "$status" -eq 0 ] && status=1
      echo "demo.sh: FAILED (driver exit code $status); expected rows:" >&2
      printf '  %s\n' "${EXPECTED_ROWS[@]}" >&2
    fi
  fi
  exit $status
fi

# ---- The flash demo ------------------------------------------------------------------------
# Start values from an earlier session of this prefix must not turn the run into a
# verification or a series of runs, nor (without a user) hold it in a box.
settings=("Verify Only" "Continuous Mode")
[ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ] || settings+=("Notify On Complete")
for value in "${settings[@]}"; do
  wine reg add 'HKCU\Software\Quorvel\Brennix' /v "$value" /d false /f </dev/null >/dev/null 2>&1 \
    || { echo "demo.sh: could not set Brennix's setting \"$value\" in the Wine prefix" >&2
         exit 1; }
done

# The virtual display on COM3: a fresh, erased flash file and an empty log.
rm -f "$FLASH" "$LOG" "$OUT/vtarget.err"
"$VTARGET" --com=$COM --flash="$FLASH" --log="$LOG" --baud=$BAUD \
  </dev/null >/dev/null 2>"$OUT/vtarget.err" &
VTARGET_PID=$!
ready=0
for _ in $(seq 1 300); do
  grep -q '^vtarget: ready' "$OUT/vtarget.err" 2>/dev/null && { ready=1; break; }
  kill -0 "$VTARGET_PID" 2>/dev/null || break
  sleep 0.05
done
if [ $ready = 0 ]; then
  echo "demo.sh: the virtual target did not come up on COM$COM:" >&2
  sed 's/^/  /' "$OUT/vtarget.err" >&2
  exit 1
fi
echo "demo.sh: virtual display on COM$COM, line paced at $BAUD baud," \
     "flash memory $FLASH (erased), log $LOG"

SHOT=$OUT/brennix_flashing.png
rm -f "$SHOT"
check_args=()
driver_status=0
if [ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  echo "demo.sh: Brennix is open on your display with the kit's KVT.inf, COM$COM at $BAUD baud:"
  echo "demo.sh:   click Flash, watch the transfer, then close the window"
  (cd "$KIT" && wine "$EXE" -p$COM -b$BAUD </dev/null)
  code=$?
  echo "demo.sh: Brennix ended with exit code $code"
  check_args+=(--exit-code "$code")
else
  args="-p$COM -b$BAUD -g -x${BRX_DEMO_ARGS:+ $BRX_DEMO_ARGS}"
  echo "demo.sh: Brennix.exe ($RUN_PRESET build) flashes the kit by itself: $args"
  wine "$DRIVER" flash "$(winpath "$EXE")" "$(winpath "$KIT")" "$(winpath "$SHOT")" \
    "$args" Main.hex </dev/null 2>&1 |
    tr -d '\r' | tee "$OUT/driver.log" | sed 's/^/  /'
  driver_status=${PIPESTATUS[0]}
  result=$(grep '^result: ' "$OUT/driver.log" | tail -n 1)
  code=$(sed -n 's/.*exit_code=\(-\{0,1\}[0-9][0-9]*\).*/\1/p' <<<"$result")
  run=$(sed -n 's/.*run_seconds=\([0-9.][0-9.]*\).*/\1/p' <<<"$result")
  [ -n "$code" ] && check_args+=(--exit-code "$code")
  [ -n "$run" ] && [ "$run" != 0 ] && check_args+=(--run-seconds "$run")
fi

# The target has answered every image before Brennix could end; stopping it completes the log.
stop_target
echo "demo.sh: what reached the virtual display"
"$PYTHON" scripts/demo_kit.py check "$KIT" "$FLASH" "$LOG" "${check_args[@]}" | sed 's/^/  /'
check_status=${PIPESTATUS[0]}

status=0
[ "$check_status" -eq 0 ] || status=1
if [ "$driver_status" -ne 0 ]; then
  echo "demo.sh: the driver reported a failure (exit code $driver_status), see above" >&2
  status=1
fi
if [ -s "$SHOT" ]; then
  echo "demo.sh: picture of the window during the transfer: $SHOT"
elif ! { [ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; }; then
  echo "demo.sh: no picture of the transfer was saved" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  echo "demo.sh: OK, Brennix flashed the kit into the virtual display"
else
  echo "demo.sh: FAILED" >&2
fi
exit $status
