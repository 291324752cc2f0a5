#!/usr/bin/env bash
# The line station's demo (also "bash scripts/demo.sh station"): builds the native brennix and
# the virtual target, then runs scripts/demo_station.py: four virtual displays on ptys paced at
# 115200 baud keep taking units (the fourth refuses every image), `brennix station` flashes them,
# with a serial number and a MAC per unit drawn from pools `brennix pool add` made,
# display after display, the URL of its page is printed, a picture of the page is saved
# (build/demo/station/station_page.png), and after BRX_STATION_UNITS closed units (default 24)
# the station is stopped with SIGTERM, a summary per head is printed from its records, and every
# passed unit's images and each display's flash are checked byte for byte against the kit.
#   bash scripts/demo-station.sh
# Exit status 0 only when the station ended with 0 and every check held. Output in
# build/demo/station/. brennix and vtarget come from the native tree (build/native), built here;
# BRX_DEMO_NATIVE=<dir> builds in another native tree. As root the set-up runs first
# (scripts/setup.sh, unless BRX_SETUP_DONE=1). Everything started ends with the demo.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ $# -gt 0 ]; then
  echo "usage: bash scripts/demo-station.sh   (or: bash scripts/demo.sh station)" >&2
  exit 2
fi
OUT=$ROOT/build/demo/station

if [ "${BRX_SETUP_DONE:-}" = 1 ]; then
  :
elif [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh || exit 1
else
  echo "demo-station.sh: not root, so no packages are installed; run scripts/setup.sh as root" \
       "if the build fails"
fi

NATIVE=${BRX_DEMO_NATIVE:-build/native}
{ cmake --preset native -B "$NATIVE" -DBRX_ONLY= >/dev/null &&
  cmake --build "$NATIVE" -j2 --target brennix vtarget; } || {
  echo "demo-station.sh: building brennix and vtarget in $NATIVE failed" >&2
  exit 1
}
NATIVE=$(cd "$NATIVE" && pwd)

# Debian's python3 carries intelhex and Selenium; a python3 first on PATH (pyenv) may not.
PYTHON=
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import intelhex' 2>/dev/null; then PYTHON=$p; break; fi
done
if [ -z "$PYTHON" ]; then
  echo "demo-station.sh: no python3 with the intelhex module (scripts/setup.sh installs it)" >&2
  exit 1
fi

rm -rf "$OUT"
mkdir -p "$OUT" || exit 1
exec "$PYTHON" scripts/demo_station.py "$NATIVE/brennix/cli/brennix" \
  "$NATIVE/tools/vtarget/vtarget" "$OUT" --units "${BRX_STATION_UNITS:-24}"
