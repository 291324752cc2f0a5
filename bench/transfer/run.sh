#!/usr/bin/env bash
# Transfer benchmarks, one command:  bench/transfer/run.sh [image bytes, default 1048576]
#  1. efficiency of the download job on a line paced at 115200 baud by the virtual target,
#     1024- and 128-byte blocks (image bytes per second / 11520);
#  2. the same image over the same paced line with sx -k (XMODEM-1K, lrzsz), as a time ratio;
#  3. unpaced: blocks per second and the host's turnaround per block.
# Builds what it needs in its own build folders (a native vtarget without sanitizers, the Win32
# benchmark), runs the Win32 half under scripts/wine-run.sh and stops everything it started.
# A 1 MiB image takes about five minutes in all (three paced transfers of about 90 s each).
set -euo pipefail
cd "$(dirname "$0")/../.."
SIZE=${1:-1048576}
NATIVE=${BRX_TRANSFER_BENCH_NATIVE:-build/transfer-bench-native}
WIN32=${BRX_TRANSFER_BENCH_WIN32:-build/transfer-bench-win32}
COM=${BRX_TRANSFER_BENCH_COM:-190}
JOBS=${JOBS:-2}
# A Wine prefix of its own: a test run that stops its Wine server must not end this benchmark.
export BRX_WINE_DIR=${BRX_WINE_DIR:-$PWD/build/transfer-bench-wine}

cmake --preset bench -B "$NATIVE" -DBRX_ONLY="tools/vtarget" >/dev/null
cmake --build "$NATIVE" --target vtarget -j "$JOBS" >/dev/null
cmake --preset win32 -B "$WIN32" -DBRX_ONLY="brennix/download;brennix/link;bench/transfer" >/dev/null
cmake --build "$WIN32" --target transfer_bench -j "$JOBS" >/dev/null
VT=$PWD/$NATIVE/tools/vtarget/vtarget

OUT=$(mktemp -d /tmp/brx-transfer-bench-XXXXXX)
trap 'rm -rf "$OUT"' EXIT
echo "== download job under Wine, virtual target on COM$COM =="
scripts/wine-run.sh "$VT" --com="$COM" --control-com=$((COM + 1)) --log="$OUT/vtarget.jsonl" \
  --env BRX_VTARGET_COM="$COM" --env BRX_VTARGET_CTL=$((COM + 1)) \
  -- wine "$WIN32/bench/transfer/transfer_bench.exe" "Z:${OUT//\//\\}" "$SIZE" 2>/dev/null | tee "$OUT/ours.txt"
ours=$(sed -n 's/^PACED_1024_TARGET_SECONDS=//p' "$OUT/ours.txt" | tr -d '\r')

echo "== sx -k (XMODEM-1K) over the same paced line, same image =="
"$VT" --xmodem --baud=115200 --link="$OUT/sx-port" --log="$OUT/sx.jsonl" \
  -- sh -c "sx -k '$OUT/image.bin' < '$OUT/sx-port' > '$OUT/sx-port' 2>/dev/null" 2>/dev/null
python3 - "$OUT/sx.jsonl" "$ours" <<'PY'
import json, sys
sx = json.loads(open(sys.argv[1]).readline())
ours = float(sys.argv[2])
print("sx: %d bytes in %d blocks, %.2f s (first block to EOT); ours %.2f s; ours/sx = %.4f (goal <= 1) %s"
      % (sx["size"], sx["blocks"], sx["seconds"], ours, ours / sx["seconds"],
         "MET" if ours <= sx["seconds"] else "MISSED"))
PY
