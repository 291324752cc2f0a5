#!/usr/bin/env bash
# The remote control's demo (also "bash scripts/demo.sh remote"): builds Selvane_Trevolt and
# shows it talking to a virtual display on COM3.
#   bash scripts/demo-remote.sh                 on a machine without a user's display: drives a
#                                               short session by itself (COM3, Connect, Tuner,
#                                               Disconnect, Exit) and saves a screenshot
#   BRX_USE_DISPLAY=1 bash scripts/demo-remote.sh
#                                               on your own X display: you use the window, the
#                                               script waits until you close it
# COM3 is a pseudo-terminal; its other end is a peer that prints every byte it receives in hex.
# The demo runs a copy of the program in build/demo/bin with a made-up connect sequence of its
# own: the peer prints every byte, so a real sequence from the user's Selvane_Trevolt.ini must
# never take part. Everything the script starts ends with it.
# The program ships as a 32-bit build (win32 preset, build/win32) and runs from there, through the
# i386 emulator where the kernel refuses 32-bit code (scripts/i386-ns.sh). Only where the
# emulator is missing too does the demo run the same sources built by the win64 preset
# (build/win64) under 64-bit Wine; scripts/wine-env.sh decides, and BRX_WINE_ARCH=win32|win64
# overrides it.
# BRX_DEMO_BUILD=<dir> builds and runs from another build tree instead, configured with the
# preset of that choice; BRX_WINE_DIR picks the Wine prefix folder as for the tests.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# The set-up, then (where the kernel refuses 32-bit code) the rest inside the emulator's namespace.
source scripts/i386-ns.sh
brx_i386_reexec "$ROOT/scripts/demo-remote.sh" "$@"

source scripts/demo-build.sh
brx_demo_build demo-remote.sh Selvane_Trevolt remote_demo_driver || exit 1

BIN=$(cd "$BUILD" && pwd)/remote
OUT=$ROOT/build/demo
mkdir -p "$OUT/bin"
cp "$BIN/Selvane_Trevolt.exe" "$BIN/remote_demo_driver.exe" "$OUT/bin/" || exit 1
EXE=$OUT/bin/Selvane_Trevolt.exe
DRIVER=$OUT/bin/remote_demo_driver.exe
INI=$OUT/bin/Selvane_Trevolt.ini
PEER_LINK=$OUT/com3-peer
PEER_LOG=$OUT/peer.log
SHOT=$OUT/selvane_trevolt.png
DEMO_SEQUENCE="00 11 22 33 44 55 66 77 88 99 AA"

cat > "$INI" <<INI
; Selvane_Trevolt.ini, written by scripts/demo-remote.sh for its own copy of the program.
; DEMO VALUE, MADE UP: the connect sequence below is not the one of any display. A real
; display's sequence belongs in the .ini beside the program you use (see remote/README.md).
[Remote]
ConnectSequence=$DEMO_SEQUENCE
INI

VCOM_PID=
PEER_PID=
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null
  [ -n "$PEER_PID" ] && kill "$PEER_PID" 2>/dev/null
  [ -n "$VCOM_PID" ] && kill "$VCOM_PID" 2>/dev/null
  [ -n "$PEER_PID" ] && wait "$PEER_PID" 2>/dev/null
  [ -n "$VCOM_PID" ] && wait "$VCOM_PID" 2>/dev/null
  brx_wine_stop
  [ -n "$APP_PID" ] && wait "$APP_PID" 2>/dev/null
  APP_PID= PEER_PID= VCOM_PID=
}
trap cleanup EXIT
trap 'exit 130' INT TERM

brx_wine_start || exit 1

# COM3 in Wine <-> $PEER_LINK here.
rm -f "$PEER_LINK"
python3 scripts/vcom.py --pair "3:$PEER_LINK" >/dev/null &
VCOM_PID=$!
for _ in $(seq 1 100); do [ -e "$PEER_LINK" ] && break; sleep 0.05; done
[ -e "$PEER_LINK" ] || { echo "demo-remote.sh: the virtual COM3 did not appear" >&2; exit 1; }

# The peer: the display's end of the cable, printing what arrives.
: > "$PEER_LOG"
python3 -u - "$PEER_LINK" "$PEER_LOG" <<'PY' &
import os, signal, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
log = open(sys.argv[2], "w", buffering=1)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
start = time.monotonic()
while True:
    data = os.read(fd, 4096)
    if data:
        line = "%7.3f s  %s" % (time.monotonic() - start, " ".join("%02X" % b for b in data))
        print("peer received: " + line, flush=True)
        log.write(line + "\n")
PY
PEER_PID=$!

status=0
if [ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  echo "demo-remote.sh: Selvane_Trevolt is open on your display; pick COM3, Connect, try the buttons, then Exit"
  wine "$EXE"
else
  wine "$EXE" </dev/null >/dev/null 2>&1 &
  APP_PID=$!
  drive() { wine "$DRIVER" "$@" || { echo "demo-remote.sh: step '$*' failed" >&2; status=1; }; }
  drive wait
  echo "demo-remote.sh: select COM3";   drive select COM3;   sleep 0.3
  echo "demo-remote.sh: Connect";       drive click Connect; sleep 0.5
  echo "demo-remote.sh: Tuner";         drive click Tuner;   sleep 0.5
  echo "demo-remote.sh: the manual lists show: $(wine "$DRIVER" lists | tr -d '\r')"
  # The screenshot shows the whole window, the test functions too.
  drive click "Show test functions:"; sleep 0.3
  if rect=$(wine "$DRIVER" rect | tr -d '\r') && read -r x y w h <<<"$rect"; then
    import -display "$DISPLAY" -window root -crop "${w}x${h}+${x}+${y}" +repage "$SHOT" 2>/dev/null \
      && echo "demo-remote.sh: screenshot $SHOT"
  fi
  echo "demo-remote.sh: Disconnect";    drive click Disconnect; sleep 0.5
  echo "demo-remote.sh: Exit";          drive click Exit
  for _ in $(seq 1 100); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$APP_PID" 2>/dev/null; then
    echo "demo-remote.sh: Selvane_Trevolt did not end after Exit" >&2
    status=1
  else
    wait "$APP_PID" 2>/dev/null
    APP_PID=
  fi
  sleep 0.3
  received=$(cut -c12- "$PEER_LOG" | tr '\n' ' ' | tr -s ' ' | sed 's/ $//')
  expected="$DEMO_SEQUENCE C0 53 16 08 00 4D C0 53 5A 00 00 09"
  echo "demo-remote.sh: the peer received: $received"
  if [ "$received" = "$expected" ]; then
    echo "demo-remote.sh: OK, exactly the connect sequence, Tuner and the disconnect frame"
  else
    echo "demo-remote.sh: expected: $expected" >&2
    status=1
  fi
fi
exit $status
