#!/usr/bin/env bash
# Runs one command inside the Wine test environment (prefix, persistent wineserver, Xvfb) and
# stops everything it started afterwards, whatever the command's outcome.
#   scripts/wine-run.sh ctest --test-dir build/win32 --output-on-failure
#   scripts/wine-run.sh wine build/win32/tests/env/env_comm_test.exe
set -uo pipefail
source "$(dirname "$0")/wine-env.sh"
trap 'brx_wine_stop' EXIT
trap 'exit 130' INT TERM
brx_wine_start || exit 1
"$@"
