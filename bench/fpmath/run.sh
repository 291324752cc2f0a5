#!/usr/bin/env bash
# x87 or SSE2 for the i686 build: the probe built natively (x86-64, SSE2 by nature), for i686
# with the compiler's default x87 code and for i686 with -msse2 -mfpmath=sse, each run under the
# Wine that runs the tests (32-bit through the emulator where the kernel refuses 32-bit code).
# Prints each build's time and digest; a digest that differs from the native one is a build that
# computes other figures than the tested platform-free code.
#   bench/fpmath/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/i386-ns.sh
BRX_SETUP_DONE=1 brx_i386_reexec "$root/bench/fpmath/run.sh" "$@"
rounds=${1:-20}
out=$root/build/fpmath
mkdir -p "$out"
src=(bench/fpmath/fp_probe.cpp brennix/production/run_estimate.cpp)
g++ -std=c++20 -O2 -I. "${src[@]}" -o "$out/fp_native"
i686-w64-mingw32-g++-posix -std=c++20 -O2 -I. -static "${src[@]}" -o "$out/fp_x87.exe"
i686-w64-mingw32-g++-posix -std=c++20 -O2 -I. -static -msse2 -mfpmath=sse "${src[@]}" \
  -o "$out/fp_sse2.exe"
export BRX_WINE_ARCH=win32 BRX_WINE_DIR=${BRX_WINE_DIR:-$root/build/wine}
source scripts/wine-env.sh
trap 'brx_wine_stop' EXIT
brx_wine_start
echo "native x86-64: $("$out/fp_native" "$rounds")"
for build in x87 sse2; do
  echo "i686 $build:   $(wine "$out/fp_$build.exe" "$rounds" | tr -d '\r')"
done
