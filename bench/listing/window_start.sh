#!/usr/bin/env bash
# Times the flash utility's window from process start until it lists a kit of 16 Intel HEX files
# (32.8 MB in all, the kit of listing_bench), under Wine. Builds nothing: give it Brennix.exe and
# window_probe.exe from a win32-flavour tree (see README.md).
#
#   bench/listing/window_start.sh <Brennix.exe> [window_probe.exe] [runs, default 7]
#
# window_probe.exe defaults to bench/listing/window_probe.exe of Brennix.exe's build tree. The
# script writes the kit and its description into a scratch folder, starts its own Wine
# environment (BRX_WINE_DIR, default build/bench-wine; the prefix's bitness follows the
# programs'), runs the probe once to warm Wine up, then `runs` pairs of starts, one on the kit
# and one on a description that lists no file, prints each pair, the medians and the median
# difference (what listing the kit costs), and stops everything it started.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
brennix=$(realpath "$1")
probe=$(realpath "${2:-$(dirname "$brennix")/../../bench/listing/window_probe.exe}")
runs=${3:-7}
for f in "$brennix" "$probe"; do
  [ -f "$f" ] || { echo "window_start: $f not found" >&2; exit 2; }
done

# The bitness of a PE file: 14c (i386) or 8664 (x86-64) from its COFF header.
pe_machine() {
  local at
  at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' '
}
machine=$(pe_machine "$brennix")
[ "$machine" = "$(pe_machine "$probe")" ] || {
  echo "window_start: Brennix.exe and window_probe.exe differ in bitness" >&2; exit 2; }
case $machine in
  14c) export BRX_WINE_ARCH=win32 ;;
  8664) export BRX_WINE_ARCH=win64 ;;
  *) echo "window_start: $brennix is no Windows program for x86" >&2; exit 2 ;;
esac

# 32-bit programs start inside the emulator's namespace where the kernel refuses 32-bit code.
source "$root/scripts/i386-ns.sh"
BRX_SETUP_DONE=1 brx_i386_reexec "$root/bench/listing/window_start.sh" "$@"
export BRX_WINE_DIR=${BRX_WINE_DIR:-$root/build/bench-wine}
scratch=$(mktemp -d /tmp/brx-window-start.XXXXXX)
source "$root/scripts/wine-env.sh"
cleanup() {
  brx_wine_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The kit: fw01.hex..fw16.hex, 13 x 64 KiB of data each at 1 MiB apart, 32-byte data records,
# CR LF, an extended linear address record per 64 KiB; kit/kit.inf lists them, empty/empty.inf
# lists nothing.
mkdir -p "$scratch/kit" "$scratch/empty"
python3 - "$scratch" <<'EOF' || { echo "window_start: writing the kit failed" >&2; exit 1; }
import os, random, sys
scratch = sys.argv[1]
rng = random.Random(1)

def record(n, address, rtype, data):
    body = bytes([n, address >> 8, address & 255, rtype]) + data
    return ":%s%02X\r\n" % (body.hex().upper(), (-sum(body)) & 255)

lines = ["[Version]", "Class=Firmware", "[DownloadFiles]"]
for i in range(16):
    name = "fw%02d.hex" % (i + 1)
    start, size = i << 20, 13 << 16
    out = []
    for a in range(start, start + size, 32):
        if a == start or a % 0x10000 == 0:
            out.append(record(2, 0, 4, bytes([a >> 24 & 255, a >> 16 & 255])))
        out.append(record(32, a & 0xFFFF, 0, rng.randbytes(32)))
    out.append(record(0, 0, 1, b""))
    with open(os.path.join(scratch, "kit", name), "w", newline="") as f:
        f.write("".join(out))
    lines.append("File=" + name)
with open(os.path.join(scratch, "kit", "kit.inf"), "w", newline="") as f:
    f.write("\r\n".join(lines) + "\r\n")
with open(os.path.join(scratch, "empty", "empty.inf"), "w", newline="") as f:
    f.write("[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n")
EOF
kit_bytes=$(cat "$scratch"/kit/*.hex | wc -c)

brx_wine_start || exit 1

# Z: is the whole Linux tree in every Wine prefix.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# One timed start in folder $1 that must list $2 rows; prints the probe's line.
probe_once() {
  wine "$probe" "$(winpath "$brennix")" "$(winpath "$1")" "$2" 60000 </dev/null
}

median() { sort -n | awk '{v[NR]=$1} END {if (NR) print (NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

echo "kit: 16 files, $kit_bytes bytes; Brennix: $brennix ($BRX_WINE_ARCH)"
probe_once "$scratch/kit" 16 >/dev/null || { echo "window_start: the warm-up run failed" >&2; exit 1; }

# Kit and empty starts alternate, so a change in the machine's load falls on both alike.
status=0
: >"$scratch/kit.runs"
: >"$scratch/empty.runs"
: >"$scratch/cost.runs"
for i in $(seq 1 "$runs"); do
  kit=$(probe_once "$scratch/kit" 16) || { status=1; continue; }
  empty=$(probe_once "$scratch/empty" 0) || { status=1; continue; }
  echo "run $i: kit $kit | empty $empty"
  echo "$kit" >>"$scratch/kit.runs"
  echo "$empty" >>"$scratch/empty.runs"
  k=$(echo "$kit" | grep -o 'listed_ms=[0-9.-]*' | cut -d= -f2)
  e=$(echo "$empty" | grep -o 'listed_ms=[0-9.-]*' | cut -d= -f2)
  awk -v k="$k" -v e="$e" 'BEGIN {print k - e}' >>"$scratch/cost.runs"
done
for what in kit empty; do
  for key in shown_ms listed_ms idle_ms; do
    printf '%s median %s=%s\n' "$what" "$key" \
      "$(grep -o "$key=[0-9.-]*" "$scratch/$what.runs" | cut -d= -f2 | median)"
  done
done
echo "listing the kit costs (median of kit - empty, listed_ms, per pair): $(median <"$scratch/cost.runs") ms"
exit $status
