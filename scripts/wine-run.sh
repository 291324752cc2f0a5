#!/usr/bin/env bash
# Runs one command inside the Wine test environment (prefix, persistent wineserver, Xvfb) and
# stops everything it started afterwards, whatever the command's outcome.
#   scripts/wine-run.sh ctest --test-dir build/win32 --output-on-failure
#   scripts/wine-run.sh wine build/win32/tests/env/env_comm_test.exe
#   BRX_WINE_ARCH=win32 scripts/wine-run.sh wine build/win32/brennix/dialog/Brennix.exe
# Where the kernel refuses 32-bit code, the command and everything it starts run inside the
# emulator's namespace (scripts/i386-ns.sh), so 32-bit programs start as they would natively.
set -uo pipefail
source "$(dirname "$0")/i386-ns.sh"
BRX_SETUP_DONE=1 brx_i386_reexec "$0" "$@"
source "$(dirname "$0")/wine-env.sh"
trap 'brx_wine_stop' EXIT
trap 'exit 130' INT TERM
brx_wine_start || exit 1
"$@"
