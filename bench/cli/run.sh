#!/usr/bin/env bash
# The native command-line flasher as a gang programmer: one `brennix` process flashes a 256 KiB
# image into 16 virtual displays at once, each on its own paced 115200-baud line, first with
# 1024-byte blocks, then with 128-byte blocks, and the same image on one line against lrzsz's
# sx over the same paced line: sx -k (XMODEM-1K) against our 1024-byte blocks, plain sx (XMODEM,
# 128-byte blocks) against our 128-byte blocks.
#   bash bench/cli/run.sh            from the top of the tree
# Environment: LINES (16), IMAGE_BYTES (262144), ROUNDS (3) of the one-line comparison, JOBS (2),
# OUT (build/bench-cli-out).
# Prints, per block size, every line's share of the line rate (image bytes over the time from
# its first block to its EOT, against 11520 bytes/s) and the process's CPU time per line as a
# share of one core over the run's wall time; then ours/sx per block size, the median of ROUNDS
# pairs. Exits 1 when a transfer or a check of a flash failed; a goal missed by a run that was
# otherwise right is printed as MISSED.
# Builds its own Release tree (build/bench-cli) without sanitizers; needs lrzsz for the last part
# (scripts/setup.sh installs it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
LINES=${LINES:-16}
IMAGE_BYTES=${IMAGE_BYTES:-262144}
ROUNDS=${ROUNDS:-3}
JOBS=${JOBS:-2}
OUT=${OUT:-build/bench-cli-out}
TREE=build/bench-cli
die() { echo "bench/cli/run.sh: $*" >&2; exit 1; }

cmake --preset bench -B "$TREE" -DBRX_ONLY="tools/vtarget;brennix" >/dev/null \
  || die "configuring $TREE failed"
cmake --build "$TREE" --target vtarget brennix -j "$JOBS" >/dev/null || die "building failed"
VT=$root/$TREE/tools/vtarget/vtarget
BRENNIX=$root/$TREE/brennix/cli/brennix

rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
flash_size=$(python3 bench/flashrun/flashrun.py kit "$OUT" 1 "$IMAGE_BYTES")

pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT

# Starts LINES virtual displays for block size $1 and waits for their ports.
start_lines() {
  local block=$1 i
  for ((i = 1; i <= LINES; i++)); do
    "$VT" --baud=115200 --block="$block" --link="$OUT/line$i" --flash="$OUT/flash-b$block-$i.bin" \
      --flash-size="$flash_size" --log="$OUT/b$block-$i.jsonl" 2>>"$OUT/vtarget.err" &
    pids+=($!)
  done
  for ((i = 1; i <= LINES; i++)); do
    for _ in $(seq 100); do [ -e "$OUT/line$i" ] && break; sleep 0.05; done
    [ -e "$OUT/line$i" ] || die "vtarget's line $i did not appear"
  done
}

for block in 1024 128; do
  echo "== $LINES lines, $block-byte blocks, one brennix process =="
  start_lines "$block"
  ports=()
  for ((i = 1; i <= LINES; i++)); do ports+=(-p "$OUT/line$i"); done
  # The process's own CPU time (user + system) and wall time, from its rusage.
  python3 - "$OUT/b$block.usage" "$BRENNIX" flash -q "${ports[@]}" "$OUT/kit/KVT.inf" <<'PY' \
    >"$OUT/b$block.out" 2>&1 || true
import os, resource, subprocess, sys, time
start = time.monotonic()
code = subprocess.call(sys.argv[2:])
wall = time.monotonic() - start
u = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write("%d %.6f %.6f %.6f\n" % (code, wall, u.ru_utime, u.ru_stime))
PY
  stop_all
done

python3 - "$OUT" <<'PY'
import json, os, sys
out = sys.argv[1]
e = json.load(open(os.path.join(out, "expect.json")))
open(os.path.join(out, "image.bin"), "wb").write(bytes.fromhex(e["files"][0]["data"]))
PY
# One line, ours and sx in turns: a single pair is at the mercy of whatever else the machine
# did during its 23 s, so the report takes the median of ROUNDS pairs. Each round has a pair of
# 1024-byte blocks (sx -k, XMODEM-1K) and one of 128-byte blocks (plain sx, XMODEM with CRC),
# where the host's turnaround per block weighs eight times as much.
# one_pair <round> <block> <sx option> <file suffix>
one_pair() {
  local r=$1 block=$2 sxopt=$3 tag=$4
  "$VT" --xmodem --baud=115200 --link="$OUT/sx-port" --log="$OUT/sx$tag-$r.jsonl" \
    -- sh -c "sx $sxopt '$OUT/image.bin' < '$OUT/sx-port' > '$OUT/sx-port' 2>/dev/null" \
    2>/dev/null || echo "sx did not finish; this round's $block-byte comparison is left out"
  "$VT" --baud=115200 --block="$block" --link="$OUT/one" --flash="$OUT/flash-one$tag-$r.bin" \
    --flash-size="$flash_size" --log="$OUT/one$tag-$r.jsonl" \
    -- "$BRENNIX" flash -q -p "$OUT/one" "$OUT/kit/KVT.inf" >"$OUT/one$tag-$r.out" 2>&1 \
    || die "the single-line run failed: $(cat "$OUT/one$tag-$r.out")"
}
for ((r = 1; r <= ROUNDS; r++)); do
  echo "== one line, round $r: sx -k (XMODEM-1K), then ours with 1024-byte blocks, same image =="
  one_pair "$r" 1024 -k ""
  echo "== one line, round $r: sx (XMODEM, 128-byte blocks), then ours with 128-byte blocks =="
  one_pair "$r" 128 "" -b128
done

python3 bench/cli/report.py "$OUT" "$LINES" "$ROUNDS"
