#!/usr/bin/env bash
# The main command: builds Brennix, the firmware flash utility, and shows its window listing a
# sample kit (three Intel HEX files and the flash description KVT.inf naming them).
#   bash scripts/demo.sh                        on a machine without a user's display: a driver
#                                               starts Brennix.exe in the kit's folder, prints
#                                               the rows it lists and what their icons mean,
#                                               clicks a row, saves a picture of the window to
#                                               build/demo/brennix_window.png and closes it
#   BRX_USE_DISPLAY=1 bash scripts/demo.sh      on your own X display: you use the window, the
#                                               script waits until you close it
#   bash scripts/demo.sh remote [...]           the remote control's demo instead
#                                               (scripts/demo-remote.sh, arguments passed on)
# The kit is written afresh into build/demo/kit on every run. Exit code 0 only when the window
# listed the kit as expected and the program ended by itself with exit code 0.
# Brennix ships as a 32-bit build (win32 preset), which is always built; where this machine
# cannot execute 32-bit code the window runs from the win64 preset's build of the same sources
# under 64-bit Wine (scripts/wine-env.sh decides; BRX_WINE_ARCH=win32|win64 overrides it).
# BRX_DEMO_BUILD=<dir> builds and runs from another build tree instead, configured with the
# preset of that choice; BRX_WINE_DIR picks the Wine prefix folder as for the tests. Everything
# the script starts ends with it.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ "${1:-}" = remote ]; then
  shift
  exec bash scripts/demo-remote.sh "$@"
fi
if [ $# -gt 0 ]; then
  echo "usage: bash scripts/demo.sh [remote [...]]" >&2
  exit 2
fi

source scripts/demo-build.sh
brx_demo_build demo.sh Brennix brennix_demo_driver || exit 1
BUILD=$(cd "$BUILD" && pwd)
EXE=$BUILD/brennix/dialog/Brennix.exe
DRIVER=$BUILD/brennix/dialog/tests/brennix_demo_driver.exe
OUT=$ROOT/build/demo
KIT=$OUT/kit
SHOT=$OUT/brennix_window.png

# Wine sees the Linux root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The sample kit. The data bytes are made up; only the addresses and sizes matter to the list.
rm -rf "$KIT"
mkdir -p "$KIT" || exit 1
python3 - "$KIT" <<'PY' || { echo "demo.sh: could not write the sample kit" >&2; exit 1; }
import os, sys

def record(address, rtype, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    return ":%s%02X\r\n" % (body.hex().upper(), (-sum(body)) & 0xFF)

def hex_file(base, size):
    # An extended linear address record says where a file above 64 KiB lies.
    text = record(0, 4, [(base >> 24) & 0xFF, (base >> 16) & 0xFF]) if base >= 0x10000 else ""
    for offset in range(0, size, 16):
        data = [(base + offset + i) * 7 & 0xFF for i in range(min(16, size - offset))]
        text += record((base + offset) & 0xFFFF, 0, data)
    return text + record(0, 1, [])

kit = sys.argv[1]
for name, base, size in (("boot.hex", 0x00000, 256), ("main.hex", 0x10000, 4096),
                         ("panel.hex", 0x20000, 1024)):
    with open(os.path.join(kit, name), "w", newline="") as f:
        f.write(hex_file(base, size))
with open(os.path.join(kit, "KVT.inf"), "w", newline="") as f:
    f.write("[Version]\r\nClass=Firmware\r\n\r\n[DownloadFiles]\r\n"
            "File=boot.hex\r\nFile=main.hex\r\nVerifyFile=panel.hex\r\n")
PY
echo "demo.sh: sample kit in $KIT: $(cd "$KIT" && ls | tr '\n' ' ')"
# What the list must show: file, start, end, length (bytes) and the icon's meaning.
EXPECTED_ROWS=(
  "boot.hex 0x00000 0x00100 256 flash"
  "main.hex 0x10000 0x11000 4096 flash"
  "panel.hex 0x20000 0x20400 1024 verify"
)

cleanup() {
  brx_wine_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

brx_wine_start || exit 1

status=0
if [ "${BRX_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  echo "demo.sh: Brennix is open on your display with the kit's KVT.inf; close it when done"
  (cd "$KIT" && wine "$EXE")
  status=$?
  echo "demo.sh: Brennix ended with exit code $status"
else
  rm -f "$SHOT"
  echo "demo.sh: starting Brennix.exe ($RUN_PRESET build) in the kit's folder"
  wine "$DRIVER" "$(winpath "$EXE")" "$(winpath "$KIT")" "$(winpath "$SHOT")" \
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
